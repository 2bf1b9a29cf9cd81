#include "shell/server/sidecar_update/install.hpp"

#include "shell/server/kb_process.hpp"
#include "shell/server/process.hpp"
#include "shell/server/sidecars.hpp"

namespace velmora::shell {

expected<void, std::string> restart_sidecars(platform::App& app, int component) {
  if (component == kKnowledgeBase) return launch_kb(app);
  taskkill_backend();
  auto path = ensure_sidecars(app, kBackend);
  if (!path) return unexpected(path.error());
  auto started = launch_backend(app, *path);
  if (!started) return unexpected(started.error().text);
  return {};
}

}  // namespace velmora::shell
