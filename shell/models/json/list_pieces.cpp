#include "shell/models/json/list_pieces.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <semaphore>
#include <thread>

namespace velmora::shell::json::detail {

std::vector<std::size_t> piece_starts(std::string_view text, std::size_t first, const ListSplit& split) {
  std::vector<std::size_t> starts{first};
  if (first >= text.size()) return starts;
  const std::size_t rest = text.size() - first;
  std::size_t n = split.pieces;
  if (n == 0) {
    const std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
    n = std::min({kMostPieces, cores, rest / kLeastPieceBytes});
  }
  // The elements of a list mostly begin with the same key, which the
  // records nested in them mostly do not: a boundary is looked for as the
  // first element's opening up to its first colon, after "},", when that
  // opening is a short plain key. Holding a quotation mark, that can never
  // stand inside a string.
  std::string pattern = "},{";
  if (text.compare(first, 2, "{\"") == 0) {
    const std::size_t colon = text.find(':', first);
    const std::string_view head = text.substr(first, colon == std::string_view::npos ? 0 : colon + 1 - first);
    if (head.size() >= 5 && head.size() <= 64 && head.find('\\') == std::string_view::npos &&
        head[head.size() - 2] == '"')
      pattern = "}," + std::string(head);
  }
  // The first piece, the caller's, is half again as large as each of the
  // others: the caller begins at once, on an answer in its own cache, while
  // a helper wakes first and reads the answer from another core's.
  for (std::size_t i = 1; i < n; ++i) {
    const std::size_t from = std::max(first + rest * (2 * i + 1) / (2 * n + 1), starts.back() + 1);
    const std::size_t at = text.find(pattern, from);
    if (at == std::string_view::npos) break;
    starts.push_back(at + 2);
  }
  return starts;
}

namespace {

// The pieces of one list while they are handed out.
struct Job {
  std::size_t n = 0;
  void (*piece)(void*, std::size_t) = nullptr;
  void* context = nullptr;
  std::size_t next = 1;               // the first piece is the caller's
  std::atomic<std::size_t> ended{0};  // by helpers
};

// A few threads made on the first long list and kept waiting for the next:
// a waiting thread costs only the pages of its stack it has touched. They
// are never ended; they wait until the program exits. Each waits on a
// semaphore of its own, so that the helpers of a list wake at once instead
// of one after the other through a shared lock.
class Helpers {
 public:
  static Helpers& get() {
    static Helpers* h = new Helpers;
    return *h;
  }

  void run(Job& job) {
    {
      std::lock_guard lock(m_);
      jobs_.push_back(&job);
    }
    for (std::size_t i = 0; i + 1 < job.n && i < kHelpers; ++i) wake_[i].release();
    // The caller's own piece, then every one that no helper has taken.
    job.piece(job.context, 0);
    std::size_t mine = 1;
    for (;;) {
      std::size_t i;
      {
        std::lock_guard lock(m_);
        if (job.next >= job.n) {
          std::erase(jobs_, &job);
          break;
        }
        i = job.next++;
      }
      job.piece(job.context, i);
      ++mine;
    }
    // The job lives on the caller's stack: it is left once every helper
    // that took a piece of it has counted it ended, the helper's last touch
    // of the job. The helpers' pieces end soon after the caller's, so it
    // first looks without sleeping for a while.
    auto done = [&] { return job.ended.load(std::memory_order_acquire) == job.n - mine; };
    for (int spins = 0; spins < 2000; ++spins) {
      if (done()) return;
      __builtin_ia32_pause();
    }
    std::unique_lock lock(m_);
    ended_.wait(lock, done);
  }

 private:
  Helpers() {
    for (std::size_t i = 0; i < kHelpers; ++i) std::thread([this, i] { serve(wake_[i]); }).detach();
  }

  void serve(std::counting_semaphore<>& wake) {
    for (;;) {
      wake.acquire();
      for (;;) {
        Job* job = nullptr;
        std::size_t i = 0;
        {
          std::lock_guard lock(m_);
          for (Job* j : jobs_)
            if (j->next < j->n) {
              job = j;
              i = j->next++;
              break;
            }
        }
        if (!job) break;
        job->piece(job->context, i);
        job->ended.fetch_add(1, std::memory_order_release);
        // Through the lock, so that a caller about to sleep sees the count
        // or the call.
        { std::lock_guard lock(m_); }
        ended_.notify_all();
      }
    }
  }

  std::mutex m_;
  std::condition_variable ended_;
  std::vector<Job*> jobs_;
  std::counting_semaphore<> wake_[kHelpers] = {std::counting_semaphore<>(0), std::counting_semaphore<>(0),
                                               std::counting_semaphore<>(0)};
};

}  // namespace

void run_pieces(std::size_t n, void (*piece)(void*, std::size_t), void* context) {
  if (n == 0) return;
  if (n == 1) return piece(context, 0);
  Job job;
  job.n = n;
  job.piece = piece;
  job.context = context;
  Helpers::get().run(job);
}

}  // namespace velmora::shell::json::detail
