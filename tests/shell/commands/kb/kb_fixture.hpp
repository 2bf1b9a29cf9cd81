#pragma once
// A headless shell whose commands go through the dispatcher, with the events
// it emits collected, and a recording stand-in of velmora_kb recorded as the
// running service.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shell/app/dispatcher.hpp"
#include "shell/sidecars/client/recording_server.hpp"
#include "shell/sidecars/harness.hpp"

namespace velmora::test {

struct Answer {
  bool ok = false;
  std::string text;  // the JSON text the page receives
  nlohmann::json value() const { return nlohmann::json::parse(text, nullptr, false); }
};

struct KbShell : Shell {
  KbShell() {
    app.set_invoke_handler([this](shell::platform::Invocation& inv) { return shell::invoke_dispatch(app, inv); });
  }
  Answer call(const std::string& cmd, nlohmann::json args = nlohmann::json::object()) {
    shell::platform::InvokePayload p;
    p.json = std::move(args);
    auto [ok, text] = app.invoke_and_wait(cmd, std::move(p));
    return {ok, text};
  }
  void record_service(std::optional<std::uint16_t> port, std::optional<std::string> token) {
    state().kb.with([&](shell::KbInfo& k) {
      k.port = port;
      k.auth = token;
    });
  }
};

inline std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

}  // namespace velmora::test
