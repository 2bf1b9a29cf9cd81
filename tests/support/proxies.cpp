/*
 * Runs real proxy programs as child processes, each on a port picked just before its launch. Each
 * constructor passes port and credentials to its program, by a configuration file or by arguments,
 * and then probes the port until it accepts a connection. The outcome is kept in ready_ rather
 * than thrown, so a test has to check ready() first.
 */
#include "support/proxies.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "support/ports.hpp"
#include "support/temp_home.hpp"

namespace velmora::test {

// Makes up to 200 attempts 20 ms apart, hence the limit of about 4 s; a refused connection on
// loopback fails at once.
bool wait_listening(int port) {
  for (int i = 0; i < 200; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A probe that succeeds is a real connection, which the listener sees open and close without
    // any data.
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

Tinyproxy::Tinyproxy(const std::string& dir, const std::string& user, const std::string& pass)
    : port_(free_loopback_port()) {
  std::string conf = dir + "/tinyproxy.conf";
  write_text(conf, "Port " + std::to_string(port_) + "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" + dir +
                       "/tinyproxy.log\"\nLogLevel Info\nMaxClients 20\nAllow 127.0.0.1\nBasicAuth " + user + " " +
                       pass + "\nDisableViaHeader Yes\n");
  // With -d tinyproxy stays in the foreground, so the child is the proxy itself and the
  // destructor's SIGTERM reaches it.
  child_ = std::make_unique<Child>("/usr/bin/tinyproxy", std::vector<std::string>{"-d", "-c", conf});
  ready_ = wait_listening(port_);
}

Tinyproxy::~Tinyproxy() {
  child_->signal(SIGTERM);
  child_->wait(std::chrono::seconds(10));
}

Microsocks::Microsocks(const std::string& user, const std::string& pass) : port_(free_loopback_port()) {
  child_ = std::make_unique<Child>(
      "/usr/bin/microsocks",
      std::vector<std::string>{"-i", "127.0.0.1", "-p", std::to_string(port_), "-u", user, "-P", pass});
  ready_ = wait_listening(port_);
}

// Waiting after the signal gives the process up to 10 s to end before child_ is destroyed.
Microsocks::~Microsocks() {
  child_->signal(SIGTERM);
  child_->wait(std::chrono::seconds(10));
}

}  // namespace velmora::test
