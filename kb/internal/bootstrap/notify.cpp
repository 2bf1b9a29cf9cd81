/*
 * Each report goes to standard output as one flushed line of JSON; `Ready` returns afterwards,
 * while `Failed` ends the process.
 */
#include "internal/bootstrap/notify.hpp"

#include <unistd.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "pkg/cryptic/cryptic.hpp"
#include "velmora/common/log.hpp"

namespace velmora::kb::bootstrap::Notify {

void emit(const std::string& line) {
  // Flushed at once because a piped stdout is fully buffered and `_Exit` would discard what is
  // left.
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

void Ready(const Success& s) {
  nlohmann::ordered_json j;
  j["pid"] = s.pid;
  j["auth"] = s.auth;
  j["port"] = s.port;
  j["login"] = false;
  j["home"] = s.home;
  j["chrome"] = "";
  j["edge"] = "";
  j["version"] = s.version;
  emit(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void Failed(std::int8_t code, const std::string& msg) {
  nlohmann::ordered_json j;
  j["code"] = code;
  j["error"] = true;
  j["msg"] = msg;
  emit(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  Logger::instance().close_file();
  // Purged explicitly, since `_Exit` runs no destructors or atexit handlers.
  cryptic::Purge();
  std::_Exit(-1);
}

}  // namespace velmora::kb::bootstrap::Notify
