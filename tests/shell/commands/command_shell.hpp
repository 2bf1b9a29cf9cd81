#pragma once
// A headless shell whose backend record points at a recording server, and
// calls of its commands by name with a JSON object of arguments.
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "shell/app/dispatcher.hpp"
#include "shell/sidecars/client/recording_server.hpp"
#include "shell/sidecars/harness.hpp"

namespace velmora::test {

struct Answer {
  bool ok = false;
  nlohmann::json value;  // the result, or the error text as a JSON string
  std::string text;      // the same as sent
};

struct CommandShell : Shell {
  RecordingServer server;
  CommandShell() {
    app.set_invoke_handler([this](shell::platform::Invocation& inv) { return shell::invoke_dispatch(app, inv); });
    state().backend.with([&](shell::BackendInfo& b) {
      b.port = server.port();
      b.auth = "token-1";
    });
  }
  void stop_backend() {
    state().backend.with([](shell::BackendInfo& b) { b.auth.reset(); });
  }
  Answer call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
    shell::platform::InvokePayload p;
    p.json = args;
    auto [ok, text] = app.invoke_and_wait(cmd, std::move(p));
    return {ok, nlohmann::json::parse(text), text};
  }
};

inline bool starts_with(const nlohmann::json& v, const std::string& prefix) {
  return v.is_string() && v.get<std::string>().starts_with(prefix);
}

}  // namespace velmora::test
