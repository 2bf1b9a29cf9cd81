#include "shell/lib/save_window.hpp"

#include "shell/server/diag.hpp"

namespace velmora::shell {

void open_save_article_window(platform::App& app) {
  constexpr std::string_view label = "save-article";
  if (app.has_window(label)) {
    (void)app.unminimize_window(label);
    (void)app.show_window(label);
    (void)app.focus_window(label);
    return;
  }
  platform::WindowSpec spec;
  spec.label = std::string(label);
  spec.path = "save-article";
  spec.title = "保存文章";
  spec.width = 680;
  spec.height = 720;
  spec.resizable = false;
  spec.center = true;
  if (auto built = app.build_window(spec); !built) diag("打开保存文章窗口失败: {}", built.error());
}

}  // namespace velmora::shell
