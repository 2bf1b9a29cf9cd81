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

std::string sys_error(const char* what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

bool fill_addr(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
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
  return out;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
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
  std::string msg = nlohmann::json{{"args", args}, {"cwd", cwd}}.dump(-1, ' ', false,
                                                                      nlohmann::json::error_handler_t::replace) +
                    "\n";
  sockaddr_un addr;
  if (!fill_addr(sock, addr)) return unexpected(std::string("socket path too long"));
  std::string last = "no answer";
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return unexpected(sys_error("socket"));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      bool sent = write_all(fd, msg);
      std::string ack = sent ? read_line(fd, 16, 5000) : "";
      ::close(fd);
      if (ack == "ok") return {};
      last = "no acknowledgement";
    } else {
      last = sys_error("connect");
      ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return unexpected(last);
}

}  // namespace

std::string instance_dir() {
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r == '/') return std::string(r) + "/velmora";
  return fmt::format("/tmp/velmora-{}", ::getuid());
}

expected<SingleInstance::Claim, std::string> SingleInstance::claim(const std::string& dir,
                                                                   const std::vector<std::string>& args) {
  return claim_or(dir, &args);
}

expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::claim_exclusive(const std::string& dir) {
  auto c = claim_or(dir, nullptr);
  if (!c) return unexpected(c.error());
  return std::move(c->primary);
}

expected<SingleInstance::Claim, std::string> SingleInstance::claim_or(const std::string& dir,
                                                                      const std::vector<std::string>* args) {
  if (auto made = make_dirs(dir, 0700); !made) return unexpected(made.error());
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return unexpected(sys_error("stat"));
  // The directory may sit in a shared place (/tmp) and have been made by
  // someone else first: only a private directory of this user will do.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return unexpected(fmt::format("{} is not a directory of this user", dir));
  if ((st.st_mode & 077) != 0)
    return unexpected(fmt::format("{} is open to other users (mode {:o}); it must be 0700", dir, st.st_mode & 0777));
  std::string lock_path = dir + "/instance.lock";
  std::string sock_path = dir + "/instance.sock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return unexpected(sys_error("open lock file"));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err != EWOULDBLOCK) return unexpected(fmt::format("lock: {}", std::strerror(err)));
    if (!args) return unexpected(std::string("another Velmora shell is running for this user"));
    if (auto sent = hand_over(sock_path, *args); !sent) return unexpected(sent.error());
    return Claim{};
  }
  std::unique_ptr<SingleInstance> me(new SingleInstance());
  me->lock_fd_ = fd;
  me->sock_path_ = sock_path;
  ::unlink(sock_path.c_str());  // left by an instance that ended without clean-up
  sockaddr_un addr;
  if (!fill_addr(sock_path, addr)) return unexpected(std::string("socket path too long"));
  me->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (me->listen_fd_ < 0) return unexpected(sys_error("socket"));
  if (::bind(me->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return unexpected(sys_error("bind"));
  ::chmod(sock_path.c_str(), 0600);
  if (::listen(me->listen_fd_, 8) != 0) return unexpected(sys_error("listen"));
  if (::pipe2(me->wake_, O_CLOEXEC) != 0) return unexpected(sys_error("pipe"));
  return Claim{std::move(me)};
}

void SingleInstance::serve(Handler handler) {
  {
    std::lock_guard<std::mutex> g(mu_);
    handler_ = std::move(handler);
  }
  if (!thread_.joinable()) thread_ = std::thread([this] { accept_loop(); });
}

void SingleInstance::accept_loop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Only a process of this user may hand over.
    ucred cred{};
    socklen_t len = sizeof cred;
    bool same_user = ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
    std::string line = same_user ? read_line(c, 1 << 20, 2000) : "";
    auto msg = nlohmann::json::parse(line, nullptr, false);
    if (msg.is_object()) {
      std::vector<std::string> args;
      std::string cwd;
      if (auto a = msg.find("args"); a != msg.end() && a->is_array())
        for (const auto& v : *a)
          if (v.is_string()) args.push_back(v.get<std::string>());
      if (auto w = msg.find("cwd"); w != msg.end() && w->is_string()) cwd = w->get<std::string>();
      write_all(c, "ok\n");
      Handler h;
      {
        std::lock_guard<std::mutex> g(mu_);
        h = handler_;
      }
      if (h) h(std::move(args), std::move(cwd));
    }
    ::close(c);
  }
}

SingleInstance::~SingleInstance() {
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(sock_path_.c_str());
  }
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace velmora::shell::platform
