// velmora_kb: the knowledge-base service. Prepares logging, the runtime file,
// the database and the HTTP API, proves its server answers, prints one report
// line and serves until told to stop.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/api/api.hpp"
#include "internal/bootstrap/http_server.hpp"
#include "internal/bootstrap/notify.hpp"
#include "internal/bootstrap/ping.hpp"
#include "internal/config/runtime.hpp"
#include "internal/db/db.hpp"
#include "internal/knowledge/recovery.hpp"
#include "internal/version/version.hpp"
#include "pkg/cryptic/cryptic.hpp"
#include "pkg/home/home.hpp"
#include "velmora/common/log.hpp"

using namespace velmora;
using namespace velmora::kb;
namespace Notify = bootstrap::Notify;

namespace {

// What ends the main wait: a signal or the server stopping by itself.
struct MainEvents {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<int> signal;
};

const char* signal_name(int sig) { return sig == SIGINT ? "interrupt" : sig == SIGTERM ? "terminated" : "hangup"; }

void setupLogging() {
  auto path = home::LogFile("kb.log");
  if (!path) Notify::Failed(-1, "setup logging: " + path.error().wrap("resolve log path").text());
  if (auto r = Logger::instance().attach_file(*path); !r) {
    logf("[warn] open log file {} failed: {}; fallback to stderr only", *path, r.error());
  }
}

// An answer counts only while our own server is up: another process that
// holds the port must not pass for this service.
Status waitAlive(std::uint16_t port, bootstrap::HttpServer& server) {
  for (int i = 0; i < 100; ++i) {
    if (bootstrap::PingAnswers(port, std::chrono::seconds(2)) && !server.Failed()) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  return fail("ping http://127.0.0.1:" + std::to_string(port) + "/ping timeout");
}

}  // namespace

int main() {
  // Signals are taken by one watcher thread; every other thread blocks them.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // Everything the service creates is for its user only; existing files
  // are tightened as well.
  ::umask(077);
  setupLogging();
  home::MakeFilesPrivate();

  auto runtime = config::Load();
  if (!runtime) Notify::Failed(-2, "load config: " + runtime.error().text());

  auto pool = db::Open(home::File("kb.db"));
  if (!pool) Notify::Failed(-3, "open db: " + pool.error().text());

  if (auto n = knowledge::RecoverInterruptedImports(**pool, home::File("kb.lock")); !n) {
    logf("[kb] recover interrupted imports: {}", n.error().text());
  } else if (*n > 0) {
    logf("[kb] {} imports cut short by a process that ended were marked failed", *n);
  }

  CancellationToken ctx;
  // Lives to the end of the process: the signal watcher never returns.
  auto& events = *new MainEvents;

  bootstrap::HttpServer server;
  auto api = std::make_unique<api::Api>(server.server(), *pool, runtime->auth, ctx);
  server.Start(runtime->port, [&events] {
    std::lock_guard lock(events.mu);
    events.cv.notify_all();
  });

  if (auto alive = waitAlive(runtime->port, server); !alive) {
    Notify::Failed(-4, "server not ready: " + alive.error().text());
  }

  auto data_dir = home::Path();
  Notify::Ready(
      {static_cast<int>(::getpid()), runtime->auth, runtime->port, data_dir ? *data_dir : "", std::string(kVersion)});
  logf("kb sidecar ready pid={} port={}", ::getpid(), runtime->port);

  std::thread([&events, sigs] {
    for (;;) {
      int sig = 0;
      if (sigwait(&sigs, &sig) != 0) continue;
      // Once the master key is held, an interrupt wipes it and ends at once.
      if (sig == SIGINT && cryptic::HasMasterKey()) {
        cryptic::Purge();
        std::_Exit(1);
      }
      std::lock_guard lock(events.mu);
      if (!events.signal) events.signal = sig;
      events.cv.notify_all();
    }
  }).detach();

  std::optional<int> sig;
  {
    std::unique_lock lock(events.mu);
    events.cv.wait(lock, [&] { return events.signal || server.WaitStopped(std::chrono::milliseconds(0)); });
    sig = events.signal;
  }

  if (sig) {
    logf("received signal {}, shutting down", signal_name(*sig));
    ctx.cancel();
    if (!server.Shutdown(std::chrono::seconds(30))) {
      logf("graceful shutdown failed, forcing close: context deadline exceeded");
      (*pool)->close();
      Logger::instance().close_file();
      cryptic::Purge();
      std::_Exit(0);
    }
    logf("graceful shutdown done");
  } else if (auto err = server.WaitStopped(std::chrono::milliseconds(0)); err && !err->empty()) {
    logf("server exit: {}", *err);
  }

  ctx.cancel();
  api.reset();
  (*pool)->close();
  Logger::instance().close_file();
  cryptic::Purge();
  return 0;
}
