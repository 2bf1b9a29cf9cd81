/*
 * The port and token are settled by reusing the pair in the file or by making and saving a new
 * one. `LoadFrom` reads and decodes the file, then probes the stored port with a real bind and
 * listen. If any of that fails, `pick_port` and `new_token` supply a fresh pair, which is returned
 * only after it has been written.
 */
#include "internal/config/runtime.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "pkg/home/home.hpp"
#include "velmora/common/encoding.hpp"
#include "velmora/common/files.hpp"
#include "velmora/common/random.hpp"

namespace velmora::kb::config {

bool portUsable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The listener's own option: a closed connection's TIME_WAIT on the port
  // does not keep the server from binding it, so it must not here either.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With SO_REUSEADDR a successful bind alone does not prove that a listener can open, so listen
  // is tried as well.
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

std::string encode(const Runtime& r) {
  nlohmann::ordered_json j;
  j["port"] = r.port;
  j["auth"] = r.auth;
  return j.dump();
}

Result<Runtime> decode(const std::string& text) {
  // With exceptions off, malformed text yields a discarded value, which the next check turns into
  // an error.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("decode kb.json: invalid JSON object");
  Runtime r;
  // A missing or null key keeps its default, so decoding succeeds and `complete()` is what rejects
  // the pair later.
  if (auto it = j.find("port"); it != j.end() && !it->is_null()) {
    // The range is checked before narrowing, because 65536 cast to 16 bits would become 0. Port 0
    // itself passes here.
    if (!it->is_number_integer() || it->get<std::int64_t>() < 0 || it->get<std::int64_t>() > 65535)
      return fail("decode kb.json: port out of range");
    r.port = static_cast<std::uint16_t>(it->get<std::int64_t>());
  }
  if (auto it = j.find("auth"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return fail("decode kb.json: auth is not a string");
    r.auth = it->get<std::string>();
  }
  return r;
}

namespace {

Result<int> pick_port() {
  // Both ends are included, and the lowest free port wins.
  for (int p = kPortFirst; p <= kPortLast; ++p) {
    if (portUsable(p)) return p;
  }
  return fail(Error(fmt::format("no free port in [{}, {}]", kPortFirst, kPortLast)).wrap("pick port"));
}

std::string new_token() {
  ensure_sodium();
  // The raw bytes live only in guarded memory and are wiped after encoding.
  auto* raw = static_cast<unsigned char*>(sodium_malloc(64));
  randombytes_buf(raw, 64);
  std::string token = base64_encode(std::string_view(reinterpret_cast<char*>(raw), 64));
  sodium_free(raw);
  return token;
}

}  // namespace

Result<Runtime> LoadFrom(const std::string& path) {
  if (auto text = read_file(path)) {
    // A stored port outside the range is kept as long as it is free. If 18080 is stored but taken,
    // the result is 18081 (when free) with a new token, so the old token stops being valid too.
    if (auto r = decode(*text); r && r->complete() && portUsable(r->port)) return *r;
  }
  auto port = pick_port();
  if (!port) return fail(port.error());
  Runtime r{static_cast<std::uint16_t>(*port), new_token()};
  // Mode 0600 keeps the token readable by the owner only.
  if (auto w = write_file_atomic(path, encode(r), 0600); !w) {
    return fail(Error(w.error()).wrap("write kb.json"));
  }
  return r;
}

Result<Runtime> Load() { return LoadFrom(home::File("kb.json")); }

}  // namespace velmora::kb::config
