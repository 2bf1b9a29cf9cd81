#include "shell/app/headless_driver.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "shell/app/dispatcher.hpp"
#include "shell/app/lifecycle.hpp"
#include "shell/models/json/json_writer.hpp"
#include "shell/models/json/record.hpp"
#include "shell/platform/headless.hpp"
#include "shell/state/app_state.hpp"
#include "velmora/common/diag.hpp"
#include "velmora/common/encoding.hpp"

namespace velmora::shell {

namespace {

struct InputLine {
  nlohmann::json id;
  std::string cmd;
  std::optional<nlohmann::json> args;
  std::optional<std::string> raw;
};

// How long the end of input waits for answers still due.
constexpr auto kDrainLimit = std::chrono::seconds(10);

class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}
  void line(std::string_view text) { pieces({text, "\n"}); }
  // One line written from its pieces (at most kMaxPieces), so that a large
  // answer is not copied, in one system call when the pipe takes it whole:
  // the reader then wakes once, to the whole line, not at its first piece.
  void pieces(std::initializer_list<std::string_view> parts) {
    constexpr std::size_t kMaxPieces = 4;
    iovec iov[kMaxPieces];
    std::size_t count = 0;
    for (std::string_view text : parts)
      if (!text.empty() && count < kMaxPieces) iov[count++] = iovec{const_cast<char*>(text.data()), text.size()};
    std::lock_guard<std::mutex> g(mu_);
    iovec* next = iov;
    while (count > 0) {
      ssize_t n = ::writev(fd_, next, static_cast<int>(count));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the reader went away
      // What was written is dropped from the front; a partly written piece
      // goes on from where the pipe stopped.
      auto done = static_cast<std::size_t>(n);
      while (count > 0 && done >= next->iov_len) {
        done -= next->iov_len;
        ++next;
        --count;
      }
      if (count > 0) {
        next->iov_base = static_cast<char*>(next->iov_base) + done;
        next->iov_len -= done;
      }
    }
  }
  void answer(const nlohmann::json& id, bool ok, std::string_view value_text);

 private:
  int fd_;
  std::mutex mu_;
};

class Pending {
 public:
  void add() {
    std::lock_guard<std::mutex> g(mu_);
    ++n_;
  }
  void done() {
    std::lock_guard<std::mutex> g(mu_);
    --n_;
    cv_.notify_all();
  }
  void drain() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, kDrainLimit, [&] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

void Output::answer(const nlohmann::json& id, bool ok, std::string_view value_text) {
  std::string head = "{\"id\":";
  json::Writer w(head);
  w.value(id);
  head += ok ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"error\":";
  pieces({head, value_text, "}\n"});
}

// Finds the first `id` member of the top-level object, reading no further
// than needed; whatever follows may be broken.
class IdFinder : public nlohmann::json::json_sax_t {
 public:
  nlohmann::json id;
  bool found = false;

  bool null() override { return scalar(nullptr); }
  bool boolean(bool v) override { return scalar(v); }
  bool number_integer(number_integer_t v) override { return scalar(v); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(v); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(v); }
  bool string(string_t& v) override { return scalar(v); }
  bool binary(binary_t&) override { return scalar(nullptr); }
  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;  // not an object: no id
    return open();
  }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    at_id_ = depth_ == 1 && k == "id";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool scalar(nlohmann::json v) {
    if (depth_ == 0) return false;
    if (at_id_) {
      id = std::move(v);
      found = true;
      return false;  // enough read
    }
    return true;
  }
  bool open() {
    at_id_ = false;  // an object or array as the id's value does not count
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  int depth_ = 0;
  bool at_id_ = false;
};

}  // namespace

nlohmann::json lenient_line_id(std::string_view line) {
  IdFinder finder;
  (void)nlohmann::json::sax_parse(line, &finder, nlohmann::json::input_format_t::json, false);
  return finder.found ? finder.id : nlohmann::json(nullptr);
}

}  // namespace velmora::shell

namespace velmora::shell::json {
template <>
struct RecordTraits<velmora::shell::InputLine> {
  static const RecordDecl<velmora::shell::InputLine>& decl() {
    using L = velmora::shell::InputLine;
    static const RecordDecl<L> d{"Invocation",
                                 {field<&L::id>("id"), field<&L::cmd>("cmd"), field<&L::args>("args", Rule::Optional),
                                  field<&L::raw>("raw", Rule::Optional)}};
    return d;
  }
};
}  // namespace velmora::shell::json

namespace velmora::shell {

int run_headless(int in_fd, int out_fd, ShellServices services, std::function<void(platform::HeadlessApp&)> attach) {
  // A reader that goes away ends the writes with EPIPE, not the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Console signals end the shell in order: the handler (on whichever
  // thread) only writes to a pipe, and a thread of ours does the exit.
  static int signal_pipe[2] = {-1, -1};
  if (::pipe2(signal_pipe, O_CLOEXEC) == 0) {
    struct sigaction sa {};
    sa.sa_handler = [](int sig) {
      int saved = errno;
      unsigned char b = static_cast<unsigned char>(sig);
      (void)!::write(signal_pipe[1], &b, 1);
      errno = saved;
    };
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  }
  // The application and its state live until the process ends: the input
  // reader may still be blocked on its read, and a task may still run,
  // when the loop returns.
  static std::shared_ptr<platform::HeadlessApp> lifetime;
  auto app_ptr = std::make_shared<platform::HeadlessApp>();
  lifetime = app_ptr;
  platform::HeadlessApp& app = *app_ptr;
  auto out = std::make_shared<Output>(out_fd);
  auto pending = std::make_shared<Pending>();
  auto event_line = [out](std::string_view event, const std::string& payload) {
    std::string line = "{\"event\":";
    json::Writer(line).string(event);
    line += ",\"payload\":";
    line += payload.empty() ? "null" : payload;
    line += '}';
    out->line(line);
  };
  app.subscribe(event_line);
  app.answer_message_boxes([event_line](const platform::MessageBox& box) {
    nlohmann::json p = {{"title", box.title}, {"text", box.text}};
    event_line("message-box", p.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  });
  if (attach) attach(app);
  if (signal_pipe[0] >= 0) {
    std::thread([app_ptr] {
      unsigned char b = 0;
      ssize_t n;
      do n = ::read(signal_pipe[0], &b, 1);
      while (n < 0 && errno == EINTR);
      if (n == 1) app_ptr->exit(0);
    }).detach();
  }

  int code = run_shell(app, std::move(services), [&](platform::App&) {
    std::thread([app_ptr, out, pending, in_fd] {
      platform::HeadlessApp& app = *app_ptr;
      std::string buf;
      char chunk[65536];
      auto handle = [&](const std::string& text) {
        if (text.find_first_not_of(" \t\r") == std::string::npos) return;
        auto parsed = json::read_text<InputLine>(text);
        if (!parsed) {
          out->answer(lenient_line_id(text), false, json::quote("invalid input line: " + parsed.error()));
          return;
        }
        platform::Invocation inv;
        inv.command = std::move(parsed->cmd);
        inv.window = "main";
        if (parsed->raw) {
          auto bytes = base64_decode(*parsed->raw);
          if (!bytes) {
            out->answer(parsed->id, false, json::quote("invalid input line: `raw` is not base64"));
            return;
          }
          inv.payload.is_raw = true;
          inv.payload.raw = std::move(*bytes);
        } else if (parsed->args) {
          inv.payload.json = std::move(*parsed->args);
        }
        nlohmann::json id = parsed->id;
        pending->add();
        inv.reply = platform::Reply([out, pending, id](bool ok, std::string text) {
          out->answer(id, ok, text);
          pending->done();
        });
        app.invoke(std::move(inv));
      };
      bool dropping = false;  // inside a line longer than the limit
      for (;;) {
        ssize_t n = ::read(in_fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::string_view data(chunk, static_cast<std::size_t>(n));
        while (!data.empty()) {
          auto nl = data.find('\n');
          std::string_view piece = data.substr(0, nl == std::string_view::npos ? data.size() : nl);
          if (!dropping && buf.size() + piece.size() > kMaxHeadlessLine) {
            diag("[headless] 丢弃超过 {} 字节的输入行", kMaxHeadlessLine);
            dropping = true;
            std::string().swap(buf);
          }
          if (!dropping) buf.append(piece);
          if (nl == std::string_view::npos) break;
          if (!dropping) handle(buf);
          buf.clear();
          dropping = false;
          data.remove_prefix(nl + 1);
        }
      }
      if (!buf.empty() && !dropping) handle(buf);
      pending->drain();
      app.exit(0);
    }).detach();
  });
  return code;
}

}  // namespace velmora::shell
