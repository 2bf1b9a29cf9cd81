/*
 * Uses a file lock to decide which process is the primary, and a Unix socket beside it to carry a
 * later start's arguments there. claim_or tries the lock first: the winner binds the socket, and
 * serve starts a thread that reads one JSON line per connection, answers "ok" and calls the
 * handler. The loser goes through hand_over and waits for that answer. The object holds the lock
 * for its whole life, so the right to replace or remove the socket path goes with it.
 */
#include "shell/platform/gtk/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "velmora/common/files.hpp"

namespace velmora::shell::platform {

namespace {

// Reads errno, so it must directly follow the failed call, before anything else can change errno.
std::string sys_error(const char* what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

bool fill_addr(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The terminating null must fit too: with the 108 bytes Linux gives sun_path, 107 characters is
  // the longest path accepted.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Reads up to a line feed or `limit` bytes, waiting at most `ms` in total.
std::string read_line(int fd, std::size_t limit, int ms) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buf[4096];
  while (out.size() < limit) {
    // Worked out again on each round, so a peer that trickles bytes cannot stretch the wait: 300
    // ms spent of 2000 leaves 1700 for the next poll.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (auto nl = out.find('\n'); nl != std::string::npos) {
      out.resize(nl);
      return out;
    }
  }
  // A timeout, end of stream or error also returns what has arrived, without a marker, so callers
  // judge the text itself.
  return out;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the process. send may take only part of the data, hence the loop.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Hands the arguments to the running instance; it may still be starting,
// so the connection is retried for a while.
expected<void, std::string> hand_over(const std::string& sock, const std::vector<std::string>& args) {
  std::string cwd;
  if (char* c = ::getcwd(nullptr, 0)) {
    cwd = c;
    std::free(c);
  }
  // Arguments need not be valid UTF-8; the replace handler substitutes bad bytes where the default
  // would throw. dump escapes line feeds inside strings, so the one appended is the only one and
  // marks the end.
  std::string msg = nlohmann::json{{"args", args}, {"cwd", cwd}}.dump(-1, ' ', false,
                                                                      nlohmann::json::error_handler_t::replace) +
                    "\n";
  sockaddr_un addr;
  if (!fill_addr(sock, addr)) return unexpected(std::string("socket path too long"));
  std::string last = "no answer";
  // When connect fails at once, 50 tries 100 ms apart give the primary about five seconds to start
  // listening.
  for (int attempt = 0; attempt < 50; ++attempt) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return unexpected(sys_error("socket"));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      bool sent = write_all(fd.get(), msg);
      std::string ack = sent ? read_line(fd.get(), 16, 5000) : "";
      fd.reset();
      if (ack == "ok") return {};
      last = "no acknowledgement";
    } else {
      last = sys_error("connect");
      fd.reset();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return unexpected(last);
}

}  // namespace

std::string instance_dir() {
  if (auto r = xdg_runtime_dir()) return *r + "/velmora";
  return fmt::format("/tmp/velmora-{}", ::getuid());
}

expected<SingleInstance::Claim, std::string> SingleInstance::claim(const std::string& dir,
                                                                   const std::vector<std::string>& args) {
  return claim_or(dir, &args);
}

// A null argument list makes claim_or return an error where it would otherwise hand over, so
// primary is set on every success.
expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::claim_exclusive(const std::string& dir) {
  auto c = claim_or(dir, nullptr);
  if (!c) return unexpected(c.error());
  return std::move(c->primary);
}

expected<SingleInstance::Claim, std::string> SingleInstance::claim_or(const std::string& dir,
                                                                      const std::vector<std::string>* args) {
  if (auto made = make_dirs(dir, 0700); !made) return unexpected(made.error());
  struct stat st;
  // lstat does not follow a symbolic link, so a link planted at this path fails the directory test
  // below.
  if (::lstat(dir.c_str(), &st) != 0) return unexpected(sys_error("stat"));
  // The directory may sit in a shared place (/tmp) and have been made by
  // someone else first: only a private directory of this user will do.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return unexpected(fmt::format("{} is not a directory of this user", dir));
  // Any group or other bit is refused: 0700 & 077 is 0, while 0750 & 077 leaves 050.
  if ((st.st_mode & 077) != 0)
    return unexpected(fmt::format("{} is open to other users (mode {:o}); it must be 0700", dir, st.st_mode & 0777));
  std::string lock_path = dir + "/instance.lock";
  std::string sock_path = dir + "/instance.sock";
  auto lock = open_file(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!lock) return unexpected("open lock file: " + lock.error().message);
  if (::flock(lock->get(), LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because closing the descriptor may change errno.
    int err = errno;
    lock->reset();
    if (err != EWOULDBLOCK) return unexpected(fmt::format("lock: {}", std::strerror(err)));
    if (!args) return unexpected(std::string("another Velmora shell is running for this user"));
    if (auto sent = hand_over(sock_path, *args); !sent) return unexpected(sent.error());
    return Claim{};
  }
  std::unique_ptr<SingleInstance> me(new SingleInstance());
  // From here on an early error return destroys `me`, whose destructor drops the lock and, once
  // listen_ is set, removes the socket path.
  me->lock_ = std::move(*lock);
  me->sock_path_ = sock_path;
  ::unlink(sock_path.c_str());  // left by an instance that ended without clean-up
  sockaddr_un addr;
  if (!fill_addr(sock_path, addr)) return unexpected(std::string("socket path too long"));
  me->listen_ = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!me->listen_) return unexpected(sys_error("socket"));
  // bind fails while a file exists at the path, so the old socket had to go first. Removing it is
  // right only because the lock is already held.
  if (::bind(me->listen_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return unexpected(sys_error("bind"));
  ::chmod(sock_path.c_str(), 0600);
  if (::listen(me->listen_.get(), 8) != 0) return unexpected(sys_error("listen"));
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return unexpected(sys_error("pipe"));
  me->wake_read_ = Fd(wake[0]);
  me->wake_write_ = Fd(wake[1]);
  return Claim{std::move(me)};
}

// A later call only swaps the handler; the thread is started once.
void SingleInstance::serve(Handler handler) {
  {
    std::lock_guard<std::mutex> g(mu_);
    handler_ = std::move(handler);
  }
  if (!thread_.joinable()) thread_ = std::thread([this] { accept_loop(); });
}

void SingleInstance::accept_loop() {
  for (;;) {
    pollfd p[2] = {{listen_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    Fd c(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!c) continue;
    // Only a process of this user may hand over.
    ucred cred{};
    socklen_t len = sizeof cred;
    bool same_user = ::getsockopt(c.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
    std::string line = same_user ? read_line(c.get(), 1 << 20, 2000) : "";
    // With exceptions off, bad or empty text gives a discarded value, which is not an object.
    // Other users, timeouts and malformed input thus all end with the connection closed and no
    // "ok".
    auto msg = nlohmann::json::parse(line, nullptr, false);
    if (msg.is_object()) {
      std::vector<std::string> args;
      std::string cwd;
      if (auto a = msg.find("args"); a != msg.end() && a->is_array())
        for (const auto& v : *a)
          if (v.is_string()) args.push_back(v.get<std::string>());
      if (auto w = msg.find("cwd"); w != msg.end() && w->is_string()) cwd = w->get<std::string>();
      // Answered before the handler runs, so the waiting start does not depend on how long the
      // handler takes.
      write_all(c.get(), "ok\n");
      Handler h;
      {
        std::lock_guard<std::mutex> g(mu_);
        // Copied so that the call happens without mu_ held; the handler may then call serve
        // itself.
        h = handler_;
      }
      if (h) h(std::move(args), std::move(cwd));
    }
  }
}

// The byte in the pipe ends the thread's endless poll, and the join comes before any descriptor is
// closed under it. The socket path is removed while the lock is still held, so a new primary's
// socket cannot be hit. Must not run on the listening thread, which cannot join itself.
SingleInstance::~SingleInstance() {
  if (wake_write_) (void)!::write(wake_write_.get(), "x", 1);
  if (thread_.joinable()) thread_.join();
  if (listen_) {
    listen_.reset();
    ::unlink(sock_path_.c_str());
  }
  wake_read_.reset();
  wake_write_.reset();
  lock_.reset();
}

}  // namespace velmora::shell::platform
