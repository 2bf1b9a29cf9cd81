/*
 * Plays a scripted JSON plan as the answer to one streaming request. serve_plan finds the
 * request's socket, records the opening, then holds back the head, refuses with a plain body, or
 * hands the plan's pieces to a chunked provider that runs after the handler has returned. Watching
 * the raw socket lets pauses and holds end soon after the client leaves, without a write having to
 * fail first. The table of open connections is shared by concurrent requests under one mutex, and
 * each path through serve_plan pairs its open record with a close.
 */
#include "stream_plan.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "velmora/common/encoding.hpp"

namespace fake_backend {

namespace {

long long monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

bool client_gone(int fd);

std::mutex g_streams_mu;
// The connections of each kind not yet recorded as closed: conn -> socket.
std::map<std::string, std::map<int, int>> g_open;

void record_stream(FakeBackend& fb, const std::string& kind, int conn, const char* event, int fd = -1,
                   const std::string* body = nullptr) {
  std::string path = fb.script.value("streams", "");
  std::lock_guard lock(g_streams_mu);
  json line = {{"stream", kind}, {"conn", conn}, {"event", event}, {"t_ns", monotonic_ns()}};
  // The table is kept up to date even when no "streams" file is set; only the writing below is
  // skipped.
  auto& open = g_open[kind];
  if (std::string_view(event) == "open") {
    // Others of this kind whose client has not closed them yet (a closed one
    // may still wait here for its close to be noticed).
    int others = 0;
    // If conn 0 is still listed but its client has hung up, conn 1 records 0 others; if that
    // client is still connected, 1. An entry whose socket was not found (-1) counts as open.
    for (const auto& [c, other_fd] : open)
      if (!client_gone(other_fd)) ++others;
    line["others_open"] = others;
    open[conn] = fd;
  } else {
    open.erase(conn);
  }
  if (path.empty()) return;
  if (body) line["body"] = *body;
  std::ofstream out(path, std::ios::app);
  // Request bodies may hold invalid UTF-8, on which a strict dump would throw; bad bytes are
  // replaced instead.
  out << line.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
}

int port_of(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

// The socket of the connection from `remote_port` to our own port.
int find_connection_fd(int remote_port, int local_port) {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  int found = -1;
  while (dirent* e = ::readdir(d)) {
    int fd = std::atoi(e->d_name);
    // Skips the standard streams, and also "." and "..", which atoi turns into 0.
    if (fd <= 2) continue;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage peer{}, self{};
    socklen_t pl = sizeof peer, sl = sizeof self;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &sl) != 0) continue;
    // Both ports must match: a client socket in this same process would have them the other way
    // round.
    if (port_of(peer) == remote_port && port_of(self) == local_port) {
      found = fd;
      break;
    }
  }
  ::closedir(d);
  return found;
}

bool client_gone(int fd) {
  if (fd < 0) return false;
  // POLLRDHUP reports a peer that has shut down its sending side, even with unread data; the zero
  // timeout keeps this from blocking.
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// The descriptor is borrowed and never closed here. With fd -1 a departed client goes unnoticed,
// so waits end only by time or by `stopping`.
struct Conn {
  FakeBackend& fb;
  int fd = -1;
  // Sleeps `ms`, ending early (false) when the client has gone or the stand-in stops.
  bool pause(long ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (client_gone(fd) || fb.stopping) return false;
      auto now = std::chrono::steady_clock::now();
      if (now >= end) return true;
      // Short slices bound how late a hang-up is noticed: 12 ms is slept as about 5, 5 and 2.
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(5)));
    }
  }
  void wait_gone() {
    while (!client_gone(fd) && !fb.stopping) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
};

std::string flood_event(const std::string& event, int n, std::size_t size) {
  std::string data = "{\"t\":" + std::to_string(monotonic_ns()) + ",\"n\":" + std::to_string(n) + ",\"p\":\"";
  // `size` covers the JSON after "data: ", including the two closing characters: a 40-character
  // prefix with size 200 gets 158 of padding. A size too small gives no padding rather than
  // wrapping below zero.
  std::size_t pad = size > data.size() + 2 ? size - data.size() - 2 : 0;
  data.append(pad, 'x');
  data += "\"}";
  return "event: " + event + "\ndata: " + data + "\n\n";
}

// Writes the pieces; false when the client went away.
bool write_pieces(Conn& c, const json& pieces, httplib::DataSink& sink) {
  auto write = [&](const std::string& bytes) { return sink.write(bytes.data(), bytes.size()); };
  // The first key matched decides what a piece does; a piece with none of them is skipped.
  for (const auto& p : pieces) {
    if (p.contains("text")) {
      if (!write(p["text"].get<std::string>())) return false;
    } else if (p.contains("hex")) {
      if (!write(velmora::hex_decode(p["hex"].get<std::string>()).value_or(""))) return false;
    } else if (p.contains("repeat")) {
      std::string one = p["repeat"].get<std::string>();
      std::string many;
      for (int i = 0, n = p.value("times", 1); i < n; ++i) many += one;
      if (!write(many)) return false;
    } else if (p.contains("pause_ms")) {
      if (!c.pause(p["pause_ms"].get<long>())) return false;
    } else if (p.contains("heartbeats")) {
      int n = p["heartbeats"].get<int>();
      long every = p.value("every_ms", 1000L);
      for (int i = 0; i < n; ++i) {
        if (!write("event: heartbeat\ndata: {}\n\n")) return false;
        // Pauses fall only between beats, so 3 beats have 2 pauses.
        if (i + 1 < n && !c.pause(every)) return false;
      }
    } else if (p.contains("flood")) {
      int n = p["flood"].get<int>();
      std::string event = p.value("event", "heartbeat");
      std::size_t size = p.value("size", 200u);
      // A batch below 1 would never advance `i`, and the loop below would not end.
      int batch = std::max(1, p.value("batch", 32));
      long every = p.value("every_ms", 0L);
      std::string out;
      for (int i = 0; i < n;) {
        out.clear();
        // With flood 70 and batch 32 the writes carry 32, 32 and 6 events, each stamped when
        // built, not when sent.
        for (int k = 0; k < batch && i < n; ++k, ++i) out += flood_event(event, i, size);
        if (!write(out)) return false;
        if (every > 0 && !c.pause(every)) return false;
      }
    }
  }
  return true;
}

}  // namespace

void serve_plan(FakeBackend& fb, const httplib::Request& req, httplib::Response& res, const json& plan,
                const std::string& kind, int conn) {
  auto c = std::make_shared<Conn>(Conn{fb, find_connection_fd(req.remote_port, fb.port)});
  record_stream(fb, kind, conn, "open", c->fd, &req.body);
  if (plan.value("hold_head", false)) {
    // Blocking inside the handler keeps even the status line from going out.
    c->wait_gone();
    record_stream(fb, kind, conn, "close");
    res.status = 200;
    return;
  }
  int status = plan.value("status", 200);
  if (status < 200 || status > 299) {
    res.status = status;
    std::string one = plan.contains("body") ? plan["body"].get<std::string>()
                                            : json{{"code", status}, {"msg", "refused"}}.dump();
    std::string body;
    for (int i = 0, n = plan.value("body_times", 1); i < n; ++i) body += one;
    res.set_content(body, "application/json");
    record_stream(fb, kind, conn, "close");
    return;
  }
  res.status = status;
  json pieces = plan.value("pieces", json::array());
  std::string end = plan.value("end", "close");
  // The provider outlives this call, so it holds copies of the pieces and the ending and shares
  // the Conn. The last callback records the close once the response is released, however the
  // stream ended.
  res.set_chunked_content_provider(
      "text/event-stream",
      [c, pieces, end](size_t, httplib::DataSink& sink) {
        if (!write_pieces(*c, pieces, sink)) return false;
        if (end == "close") {
          // Sends the terminating chunk, so the client sees a complete body; returning false
          // instead cuts the stream without it.
          sink.done();
          return true;
        }
        if (end == "reset" && c->fd >= 0) {
          // Disconnecting an established TCP socket sends a reset at once.
          sockaddr unspec{};
          unspec.sa_family = AF_UNSPEC;
          ::connect(c->fd, &unspec, sizeof unspec);
          return false;
        }
        if (end == "hold") c->wait_gone();
        if (end == "heartbeat") {
          std::string beat = "event: heartbeat\ndata: {}\n\n";
          while (sink.write(beat.data(), beat.size()) && c->pause(1000)) {
          }
        }
        return false;
      },
      [&fb, kind, conn](bool) { record_stream(fb, kind, conn, "close"); });
}

}  // namespace fake_backend
