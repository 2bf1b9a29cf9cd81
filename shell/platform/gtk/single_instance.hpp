#pragma once
// One running shell per user session: the first start holds an exclusive
// lock on a file in $XDG_RUNTIME_DIR/velmora and listens on a Unix socket
// beside it; a later start finds the lock taken, sends its arguments and
// working directory over the socket and ends.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "velmora/common/expected.hpp"
#include "velmora/common/files.hpp"

namespace velmora::shell::platform {

// $XDG_RUNTIME_DIR/velmora, else /tmp/velmora-<uid>.
std::string instance_dir();

class SingleInstance {
 public:
  using Handler = std::function<void(std::vector<std::string> args, std::string cwd)>;
  ~SingleInstance();

  // Primary: the lock is ours (the result holds it). Secondary: the running
  // instance has received `args`; the caller ends with exit code 0.
  struct Claim {
    std::unique_ptr<SingleInstance> primary;  // null for a secondary
  };
  static expected<Claim, std::string> claim(const std::string& dir, const std::vector<std::string>& args);
  // The lock or an error: a start that must not hand over (the headless
  // shell) fails when another instance holds the lock.
  static expected<std::unique_ptr<SingleInstance>, std::string> claim_exclusive(const std::string& dir);

  // Starts answering later starts; `handler` runs on the listening thread.
  void serve(Handler handler);

 private:
  SingleInstance() = default;
  static expected<Claim, std::string> claim_or(const std::string& dir, const std::vector<std::string>* hand_over_args);
  void accept_loop();
  Fd lock_;
  Fd listen_;
  Fd wake_read_, wake_write_;
  std::string sock_path_;
  std::thread thread_;
  std::mutex mu_;
  Handler handler_;
};

}  // namespace velmora::shell::platform
