#pragma once
// Shared state of the backend stand-in. Each area of the backend that tests
// need beyond the scripted routes lives in a file of its own (areas.cpp lists
// them) and installs its handlers on the server before the generic ones.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace fake_backend {

using nlohmann::json;

struct FakeBackend {
  json script;        // the whole script object
  std::string token;  // the Authorization token expected
  json routes;        // {"METHOD /path": answer body}, scripted or built in
  httplib::Server server;
  std::atomic<bool> stopping{false};
  int port = 0;  // known once bound (0 while the areas install)

  // Appends one JSON line for `req` to the script's "record" file (if any);
  // `extra` members are merged into the line.
  void record(const httplib::Request& req, const json& extra = json::object());

  std::mutex record_mu;
  std::string record_path;
};

// {"code":200,"msg":"ok","data":data}
json envelope(const json& data);

// Installs every area's handlers (areas.cpp).
void install_areas(FakeBackend& fb);

// The areas; each reads what it needs from fb.script.
void install_sse(FakeBackend& fb);
void install_kb_program(FakeBackend& fb);
void install_pandoc(FakeBackend& fb);
void install_publish_stream(FakeBackend& fb);
void install_user_state(FakeBackend& fb);
void install_answer_files(FakeBackend& fb);

}  // namespace fake_backend
