/*
 * Sets the master key once and reports whether it is set. The flag and its lock are reached
 * through the captured `state`, so both handlers see the same ones.
 */
#include <mutex>

#include "internal/api/binding.hpp"
#include "internal/api/envelope.hpp"
#include "internal/api/handlers.hpp"
#include "pkg/cryptic/cryptic.hpp"
#include "velmora/common/log.hpp"
#include "velmora/common/utf8.hpp"

namespace velmora::kb::api {

namespace {
// Blank: nothing but Unicode white space (the key itself is kept as posted).
bool blank(const std::string& s) { return trim_unicode_space(s).empty(); }
}  // namespace

void RegisterConfig(Router& r, MasterKeyState state) {
  r.handle("POST", "/api/v1/config/master-key", Gate::None, [state](const Request& req, httplib::Response& res) {
    std::string key;
    Binder b(req.body());
    if (!b.str("key", key).ok() || blank(key)) return BadRequest(res);
    // Held from the check through InitMasterKey, so that two posts at once cannot both set the
    // key. After a failure the flag stays false and a later post can try again.
    std::unique_lock lock(state.lock);
    if (state.set) return Notice(res, kNoticeMasterKeyAlreadySet);
    if (auto s = cryptic::InitMasterKey(key); !s) {
      logf("[kb] set master key: {}", s.error().text());
      return Failed(res, s.error());
    }
    state.set = true;
    Ok(res);
  });
  r.handle("GET", "/api/v1/config/master-key/status", Gate::None, [state](const Request&, httplib::Response& res) {
    std::shared_lock lock(state.lock);
    Ok(res, Json{{"set", state.set}});
  });
}

}  // namespace velmora::kb::api
