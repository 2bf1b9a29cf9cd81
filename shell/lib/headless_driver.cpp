#include "shell/lib/headless_driver.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "shell/lib/dispatcher.hpp"
#include "shell/lib/lifecycle.hpp"
#include "shell/models/json_writer.hpp"
#include "shell/models/record.hpp"
#include "shell/platform/headless.hpp"
#include "shell/state/app_state.hpp"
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
  void line(std::string text) {
    text.push_back('\n');
    std::lock_guard<std::mutex> g(mu_);
    std::size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::write(fd_, text.data() + off, text.size() - off);
      if (n <= 0) return;  // the reader went away
      off += static_cast<std::size_t>(n);
    }
  }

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

std::string answer_line(const nlohmann::json& id, bool ok, const std::string& value_text) {
  std::string out = "{\"id\":";
  json::Writer w(out);
  w.value(id);
  out += ok ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"error\":";
  out += value_text;
  out += '}';
  return out;
}

}  // namespace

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

int run_headless(int in_fd, int out_fd, ShellServices services) {
  // A reader that goes away ends the writes with EPIPE, not the process.
  ::signal(SIGPIPE, SIG_IGN);
  // The application and its state live until the process ends: the input
  // reader may still be blocked on its read, and a task may still run,
  // when the loop returns.
  static std::shared_ptr<platform::HeadlessApp> lifetime;
  auto app_ptr = std::make_shared<platform::HeadlessApp>();
  lifetime = app_ptr;
  platform::HeadlessApp& app = *app_ptr;
  auto out = std::make_shared<Output>(out_fd);
  auto pending = std::make_shared<Pending>();
  app.subscribe([out](std::string_view event, const std::string& payload) {
    std::string line = "{\"event\":";
    json::Writer(line).string(event);
    line += ",\"payload\":";
    line += payload.empty() ? "null" : payload;
    line += '}';
    out->line(std::move(line));
  });

  int code = run_shell(app, std::move(services), [&](platform::App&) {
    std::thread([app_ptr, out, pending, in_fd] {
      platform::HeadlessApp& app = *app_ptr;
      std::string buf;
      char chunk[65536];
      auto handle = [&](const std::string& text) {
        if (text.find_first_not_of(" \t\r") == std::string::npos) return;
        auto parsed = json::read_text<InputLine>(text);
        if (!parsed) {
          out->line(answer_line(nullptr, false, json::quote("invalid input line: " + parsed.error())));
          return;
        }
        platform::Invocation inv;
        inv.command = std::move(parsed->cmd);
        inv.window = "main";
        if (parsed->raw) {
          auto bytes = base64_decode(*parsed->raw);
          if (!bytes) {
            out->line(answer_line(parsed->id, false, json::quote("invalid input line: `raw` is not base64")));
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
          out->line(answer_line(id, ok, text));
          pending->done();
        });
        app.invoke(std::move(inv));
      };
      for (;;) {
        ssize_t n = ::read(in_fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
        std::size_t start = 0, nl;
        while ((nl = buf.find('\n', start)) != std::string::npos) {
          handle(buf.substr(start, nl - start));
          start = nl + 1;
        }
        buf.erase(0, start);
      }
      if (!buf.empty()) handle(buf);
      pending->drain();
      app.exit(0);
    }).detach();
  });
  return code;
}

}  // namespace velmora::shell
