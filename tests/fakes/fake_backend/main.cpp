// Stand-in of the backend service for tests. It serves HTTP on 127.0.0.1 at a
// port of its own choosing, prints report lines on standard output as its
// script says, records every request it gets, answers from in-memory data and
// serves the event stream /sse/listen.
//
// The script is a JSON object, taken from the environment variable
// FAKE_BACKEND_SCRIPT (the JSON text itself) or from the file named by
// FAKE_BACKEND_SCRIPT_FILE. Keys (all optional):
//   "token"          the Authorization token expected (default: random)
//   "steps"          what to do after the server is listening, in order:
//                      {"report": {...}}   one JSON line; the string values
//                                          "$port" and "$auth" become the port
//                                          number and the token
//                      {"print": "text"}   a raw line (bad JSON, anything)
//                      {"print_hex": "ff"} raw bytes, no line feed added
//                      {"print_bytes": N}  N bytes "x", no line feed added
//                      {"spawn_child": true} starts a child of its own that
//                                          outlives it unless ended
//                      {"stderr": "text"}  a line on standard error
//                      {"sleep_ms": N}     a pause (slow start)
//                      {"close_stdout": true}
//                      {"crash": true}     dies by SIGKILL of its own
//                      {"exit": N}         exits with code N
//                    default: one report with login false, auth, port, version
//   "ignore_sigterm" true: SIGTERM does nothing (only SIGKILL ends it)
//   "lifecycle"      path of a file that gets "started <pid>" at the start
//                    and "terminated <pid>" when SIGTERM ends it
//   "record"         path of a file that gets one JSON line per request:
//                    {"method","path","query","authorization","body"}
//   "routes"         {"METHOD /path": answer body (JSON)} added to the
//                    built-in ones or replacing them
//   "user"           the UserInfo record of GET /user/info and POST /user/login
//   "sse"            [{"event": name, "data": text}] sent once to each
//                    /sse/listen connection, before the heartbeats
//   "streams"        path of a file that gets a line when an event stream
//                    opens and when it closes (stream_plan.hpp)
// Areas with handlers of their own (fake_backend.hpp, areas.cpp) document
// their keys in their files.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "fake_backend.hpp"
#include "velmora/common/encoding.hpp"
#include "velmora/common/random.hpp"

namespace fake_backend {

json envelope(const json& data) { return {{"code", 200}, {"msg", "ok"}, {"data", data}}; }

void FakeBackend::record(const httplib::Request& req, const json& extra) {
  if (record_path.empty()) return;
  std::string query;
  if (auto q = req.target.find('?'); q != std::string::npos) query = req.target.substr(q + 1);
  json line = {{"method", req.method},
               {"path", req.path},
               {"query", query},
               {"authorization", req.get_header_value("Authorization")},
               {"body", req.body}};
  // Multipart parts: name, file name, content type ("" when the part has
  // none) and the bytes in Base64.
  if (!req.files.empty()) {
    json parts = json::array();
    for (const auto& [name, f] : req.files)
      parts.push_back({{"name", f.name},
                       {"filename", f.filename},
                       {"content_type", f.content_type},
                       {"bytes_b64", velmora::base64_encode(f.content)}});
    line["parts"] = std::move(parts);
  }
  for (const auto& [k, v] : extra.items()) line[k] = v;
  std::lock_guard lock(record_mu);
  std::ofstream out(record_path, std::ios::app | std::ios::binary);
  out << line.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
}

}  // namespace fake_backend

using namespace fake_backend;

namespace {

json load_script() {
  std::string text;
  if (const char* inline_script = std::getenv("FAKE_BACKEND_SCRIPT")) {
    text = inline_script;
  } else if (const char* file = std::getenv("FAKE_BACKEND_SCRIPT_FILE")) {
    std::ifstream in(file, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  if (text.empty()) return json::object();
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) {
    std::fprintf(stderr, "fake_backend: script is not a JSON object\n");
    std::exit(2);
  }
  return j;
}

json default_user() {
  return {
      {"id", 1},      {"created_at", "2024-01-01 00:00:00"}, {"updated_at", "2024-01-01 00:00:00"}, {"name", "tester"},
      {"avatar", ""}, {"open_id", "fake-open-id-0001"}};
}

bool g_stdout_closed = false;

int g_lifecycle_fd = -1;
char g_terminated_line[64];
std::size_t g_terminated_len = 0;

// Notes the graceful end, then ends as SIGTERM would.
void on_sigterm(int) {
  if (g_lifecycle_fd >= 0) (void)!::write(g_lifecycle_fd, g_terminated_line, g_terminated_len);
  ::signal(SIGTERM, SIG_DFL);
  ::raise(SIGTERM);
}

void note_lifecycle(const std::string& path) {
  g_lifecycle_fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (g_lifecycle_fd < 0) return;
  g_terminated_len = static_cast<std::size_t>(
      std::snprintf(g_terminated_line, sizeof g_terminated_line, "terminated %d\n", static_cast<int>(::getpid())));
  ::signal(SIGTERM, on_sigterm);
  std::string started = "started " + std::to_string(::getpid()) + "\n";
  (void)!::write(g_lifecycle_fd, started.data(), started.size());
}

void write_out(const std::string& bytes) {
  if (g_stdout_closed) return;
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

json substitute(json v, int port, const std::string& token) {
  if (v.is_object()) {
    for (auto& [k, x] : v.items()) x = substitute(x, port, token);
  } else if (v.is_string()) {
    if (v == "$port") return port;
    if (v == "$auth") return token;
  }
  return v;
}

}  // namespace

int main() {
  FakeBackend fb;
  fb.script = load_script();
  const json& script = fb.script;
  if (script.contains("lifecycle")) note_lifecycle(script["lifecycle"].get<std::string>());
  if (script.value("ignore_sigterm", false)) ::signal(SIGTERM, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);

  fb.token = script.value("token", velmora::hex_encode(velmora::random_bytes(16)));
  fb.record_path = script.value("record", "");
  const json user = script.contains("user") ? script["user"] : default_user();
  fb.routes = {
      {"GET /user/info", envelope(user)},
      {"POST /user/login", envelope(user)},
      {"POST /user/logout", envelope(nullptr)},
  };
  if (script.contains("routes")) fb.routes.update(script["routes"]);

  httplib::Server& server = fb.server;
  server.set_tcp_nodelay(true);
  // Recorded once the answer is ready: only then has the body been read.
  server.set_post_routing_handler([&](const httplib::Request& req, httplib::Response&) { fb.record(req); });
  server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") != fb.token) {
      res.status = 401;
      res.set_content(json{{"code", 401}, {"msg", "unauthorized"}}.dump(), "application/json");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  install_areas(fb);
  auto answer = [&](const httplib::Request& req, httplib::Response& res) {
    auto it = fb.routes.find(req.method + " " + req.path);
    if (it == fb.routes.end()) {
      res.status = 404;
      res.set_content(json{{"code", 404}, {"msg", "not found: " + req.path}}.dump(), "application/json");
      return;
    }
    res.set_content(it->dump(), "application/json");
  };
  server.Get(".*", answer);
  server.Post(".*", answer);
  server.Put(".*", answer);
  server.Delete(".*", answer);

  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    write_out(json{{"code", -1}, {"msg", "fake_backend: cannot listen"}}.dump() + "\n");
    return 1;
  }
  fb.port = port;
  // Idle kept connections end after a second: the shell keeps its
  // connection, and a stop would otherwise wait out the default five.
  server.set_keep_alive_timeout(1);
  std::thread http([&] { server.listen_after_bind(); });

  json steps = script.value(
      "steps", json::array({json{
                   {"report", {{"login", false}, {"auth", "$auth"}, {"port", "$port"}, {"version", "v2.3.11"}}}}}));
  for (const auto& step : steps) {
    if (step.contains("report")) {
      write_out(substitute(step["report"], port, fb.token).dump() + "\n");
    } else if (step.contains("print")) {
      write_out(step["print"].get<std::string>() + "\n");
    } else if (step.contains("print_bytes")) {
      std::string chunk(1 << 20, 'x');
      for (auto left = step["print_bytes"].get<std::size_t>(); left > 0;) {
        std::size_t n = std::min(left, chunk.size());
        write_out(chunk.substr(0, n));
        left -= n;
      }
    } else if (step.contains("spawn_child")) {
      // A grandchild of the shell: sleeps in its own right, its pid on stderr.
      pid_t pid = ::fork();
      if (pid == 0) {
        ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      std::fprintf(stderr, "child %d\n", static_cast<int>(pid));
      std::fflush(stderr);
    } else if (step.contains("print_hex")) {
      write_out(velmora::hex_decode(step["print_hex"].get<std::string>()).value_or(""));
    } else if (step.contains("stderr")) {
      std::fprintf(stderr, "%s\n", step["stderr"].get<std::string>().c_str());
      std::fflush(stderr);
    } else if (step.contains("sleep_ms")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep_ms"].get<int>()));
    } else if (step.contains("close_stdout")) {
      std::fclose(stdout);
      g_stdout_closed = true;
    } else if (step.contains("crash")) {
      ::raise(SIGKILL);
    } else if (step.contains("exit")) {
      std::fflush(nullptr);
      std::_Exit(step["exit"].get<int>());
    }
  }
  http.join();
  fb.stopping = true;
  return 0;
}
