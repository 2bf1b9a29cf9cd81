#include "loopback_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "http_transfer.hpp"

namespace velmora::loopback_http {

namespace {

using Clock = std::chrono::steady_clock;
using http_transfer::Transfer;

// The failures of the transport itself, as libcurl names them (its code and
// curl_easy_strerror's text), so that callers read the same error either way.
struct Failure {
  int code;
  const char* text;
};
constexpr Failure kUnsupportedProtocol{1, "Unsupported protocol"};
constexpr Failure kCouldntConnect{7, "Couldn't connect to server"};
constexpr Failure kWeirdReply{8, "Weird server reply"};
constexpr Failure kPartialFile{18, "Transferred a partial file"};
constexpr Failure kWriteError{23, "Failed writing received data to disk/application"};
constexpr Failure kOutOfMemory{27, "Out of memory"};
constexpr Failure kTimedOut{28, "Timeout was reached"};
constexpr Failure kGotNothing{52, "Server returned nothing (no headers, no data)"};
constexpr Failure kSendError{55, "Failed sending data to the peer"};
constexpr Failure kRecvError{56, "Failure when receiving data from the peer"};
constexpr Failure kBadArgument{43, "A libcurl function was given a bad argument"};
constexpr Failure kBadEncoding{61, "Unrecognized or bad HTTP Content or Transfer-Encoding"};

HttpError error_of(Failure f) { return HttpError{http_transfer::kind_of(f.code), f.text, f.code}; }

// libcurl's bounds on an answer's head: one line, and all the heads of one
// answer (its interim ones included); and on one line of chunk trailers.
constexpr std::size_t kMaxHeadLine = 100 * 1024;
constexpr std::size_t kMaxHeads = 300 * 1024;
constexpr std::size_t kMaxTrailerLine = 64 * 1024;
// Hex digits of a chunk size libcurl reads at most (a 64-bit size).
constexpr std::size_t kMaxChunkDigits = 16;

// Idle connections kept per origin: enough for the few requests a page
// makes to one service at once.
constexpr std::size_t kIdlePerOrigin = 4;

// The start of an answer: "HTTP/" in any case, or as much of it as came.
bool http_prefix(std::string_view data) {
  constexpr std::string_view http = "HTTP/";
  std::size_t n = std::min(data.size(), http.size());
  for (std::size_t i = 0; i < n; ++i)
    if (std::toupper(static_cast<unsigned char>(data[i])) != http[i]) return false;
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool iequal_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

bool iequal(std::string_view a, std::string_view b) { return a.size() == b.size() && iequal_prefix(a, b); }

// A dotted quad in canonical form (no leading zeros), so that libcurl would
// send the host as written.
bool canonical_ipv4(std::string_view host) {
  int parts = 0;
  while (true) {
    std::size_t n = 0;
    unsigned value = 0;
    while (n < host.size() && host[n] >= '0' && host[n] <= '9' && n < 4) value = value * 10 + (host[n++] - '0');
    if (n == 0 || n > 3 || value > 255 || (n > 1 && host[0] == '0')) return false;
    host.remove_prefix(n);
    if (++parts == 4) return host.empty();
    if (host.empty() || host[0] != '.') return false;
    host.remove_prefix(1);
  }
}

// The parts of a URL that this transport sends as libcurl would send them:
// a loopback host libcurl would not rewrite, an explicit port other than
// 80, and a path of plain printable characters without dot segments or a
// fragment (libcurl would rewrite those).
std::optional<Target> parse(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return std::nullopt;
  std::string_view rest = url.substr(scheme.size());
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = rest.substr(slash);
  Target t;
  std::string_view port;
  if (authority.starts_with("[::1]:")) {
    t.host = "::1";
    port = authority.substr(6);
  } else {
    auto colon = authority.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = authority.substr(0, colon);
    if (host != "localhost" && !(host.starts_with("127.") && canonical_ipv4(host))) return std::nullopt;
    t.host = std::string(host);
    port = authority.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5 || port[0] == '0') return std::nullopt;
  for (char c : port)
    if (c < '0' || c > '9') return std::nullopt;
  t.port = std::stoi(std::string(port));
  if (t.port > 65535 || t.port == 80) return std::nullopt;
  for (char c : path)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f || c == '#' || c == '\\')
      return std::nullopt;
  std::string_view segments = path.substr(0, path.find('?'));
  for (std::size_t at = 0; at < segments.size();) {
    std::size_t end = segments.find('/', at + 1);
    std::string_view seg = segments.substr(at + 1, end == std::string_view::npos ? end : end - at - 1);
    if (seg == "." || seg == "..") return std::nullopt;
    if (end == std::string_view::npos) break;
    at = end;
  }
  t.origin = std::string(scheme) + std::string(authority);
  t.host_header = std::string(authority);
  t.path = std::string(path);
  return t;
}

// The kept connections, per origin. Lives for the whole process: requests
// may still run at exit.
struct Pool {
  std::mutex mu;
  std::map<std::string, std::vector<int>, std::less<>> idle;
};

Pool& pool() {
  static Pool* p = new Pool();
  return *p;
}

// A kept connection that has turned readable (the peer closed it or sent
// something unasked) cannot carry the next answer.
bool still_quiet(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

int take_kept(const std::string& origin) {
  Pool& p = pool();
  std::vector<int> stale;
  int fd = -1;
  {
    std::lock_guard<std::mutex> g(p.mu);
    auto it = p.idle.find(origin);
    while (it != p.idle.end() && !it->second.empty() && fd < 0) {
      int c = it->second.back();
      it->second.pop_back();
      if (still_quiet(c)) fd = c;
      else stale.push_back(c);
    }
  }
  for (int c : stale) ::close(c);
  return fd;
}

void give_back(const std::string& origin, int fd) {
  Pool& p = pool();
  {
    std::lock_guard<std::mutex> g(p.mu);
    auto& list = p.idle[origin];
    if (list.size() < kIdlePerOrigin) {
      list.push_back(fd);
      return;
    }
  }
  ::close(fd);
}

// The header lines of the request as libcurl sends the caller's list: "k: v"
// as it stands, "k;" as "k:" with no value, and a name with a blank value
// not at all (libcurl takes that to mean "send none of this header").
std::optional<std::string> sent_header_line(const std::string& line) {
  std::size_t at = line.find(':');
  std::string text = line;
  bool emptied = false;
  if (at == std::string::npos) {
    std::size_t semi = line.find(';');
    if (semi == std::string::npos) return std::nullopt;
    std::size_t after = semi + 1;
    while (after < line.size() && is_space(line[after])) ++after;
    if (after < line.size()) return std::nullopt;
    if (line.back() != ';') return std::nullopt;
    text[semi] = ':';
    emptied = true;
    at = semi;
  }
  if (at == 0) return std::nullopt;
  std::size_t value = at + 1;
  while (value < text.size() && is_space(text[value])) ++value;
  if (value == text.size() && !emptied) return std::nullopt;
  return text;
}

// True when one of the caller's lines names header `name` (as libcurl checks
// for headers it would otherwise add itself).
bool names(const std::vector<std::string>& lines, std::string_view name) {
  for (const auto& l : lines)
    if (iequal_prefix(l, name) && l.size() > name.size() && (l[name.size()] == ':' || l[name.size()] == ';'))
      return true;
  return false;
}

// Reads an answer from the bytes as they come, handing its head lines and
// body to the transfer's sinks as libcurl does.
class Reader {
 public:
  enum class Step { More, Done, Failed, Stopped };

  Reader(Transfer& t, bool head_request) : t_(t), head_request_(head_request) {}

  // Takes in `data`; Done once the answer is complete (bytes past it are
  // kept, so that the connection is not reused), Failed with `failure`,
  // Stopped when a sink stopped.
  Step feed(const char* data, std::size_t n) {
    answer_bytes_ += n;
    // Straight from the caller's bytes when nothing is left over from the
    // last read (the body of a large answer is then copied once).
    bool direct = buf_.empty();
    if (!direct) buf_.append(data, n);
    in_ = direct ? std::string_view(data, n) : std::string_view(buf_);
    at_ = 0;
    Step s = run();
    if (direct) buf_.assign(in_.substr(at_));
    else buf_.erase(0, at_);
    in_ = {};
    at_ = 0;
    return s;
  }
  // The peer closed the connection.
  Step end() {
    switch (state_) {
      case State::Status:
        if (!http_prefix(buf_)) return fail(kUnsupportedProtocol);
        return fail(kGotNothing);
      case State::Head:
        // libcurl answers with what the head held so far.
        return Step::Done;
      case State::UntilClose: return Step::Done;
      case State::Done: return Step::Done;
      default: return fail(kPartialFile);
    }
  }
  bool any_byte() const { return answer_bytes_ > 0; }
  bool complete() const { return state_ == State::Done; }
  // The answer lets its connection serve the next request.
  bool reusable() const { return state_ == State::Done && keep_ && buf_.empty(); }
  long status() const { return status_; }
  Failure failure() const { return failure_; }

 private:
  enum class State { Status, Head, Length, ChunkSize, ChunkLine, ChunkData, ChunkEnd, Trailer, UntilClose, Done };

  Step fail(Failure f) {
    failure_ = f;
    return Step::Failed;
  }

  // The next line (with its line end) from the buffer, or nothing yet.
  std::optional<std::string_view> line(std::size_t limit, bool& too_long) {
    std::size_t nl = in_.find('\n', at_);
    if (nl == std::string::npos) {
      too_long = in_.size() - at_ + 1 > limit;
      return std::nullopt;
    }
    too_long = nl + 1 - at_ + 1 > limit;
    std::string_view l(in_.data() + at_, nl + 1 - at_);
    at_ = nl + 1;
    return l;
  }

  static std::string_view trimmed(std::string_view v) {
    while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
    while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
    return v;
  }

  // Each entry of a comma-separated header value, trimmed.
  template <class Take>
  static void for_each_token(std::string_view value, Take&& take) {
    for (std::string_view rest = value; !rest.empty();) {
      auto comma = rest.find(',');
      take(trimmed(rest.substr(0, comma)));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }

  // The status of a status line as libcurl reads it; 0 when libcurl refuses
  // the line. One that starts "HTTP/" in another case or without a version
  // number libcurl takes for an HTTP/1.0 200 answer.
  static long status_of(std::string_view l, bool& http10) {
    auto digit = [&](std::size_t i) { return i < l.size() && l[i] >= '0' && l[i] <= '9'; };
    auto blank = [&](std::size_t i) { return i < l.size() && is_space(l[i]); };
    http10 = false;
    if (!l.starts_with("HTTP/") || !digit(5)) {
      http10 = true;
      return 200;
    }
    if (l.size() > 7 && l[6] == '.' && digit(7)) {
      int version = (l[5] - '0') * 10 + (l[7] - '0');
      if (l.size() <= 8 || l[8] != ' ') return 0;
      std::size_t at = 9;
      while (blank(at)) ++at;
      long code = 0;
      std::size_t digits = 0;
      for (; digits < 3 && digit(at); ++digits, ++at) code = code * 10 + (l[at] - '0');
      if (digits == 0 || digit(at) || code < 100) return 0;
      if (version != 10 && version != 11 && version != 20) return 0;
      http10 = version == 10;
      return code;
    }
    // "HTTP/2 200": any number after the major version 2.
    if (l[5] != '2') return 0;
    std::size_t at = 6;
    while (blank(at)) ++at;
    bool negative = at < l.size() && l[at] == '-';
    if (at < l.size() && (l[at] == '-' || l[at] == '+')) ++at;
    if (!digit(at)) return 0;
    long code = 0;
    for (; digit(at) && code < 100000; ++at) code = code * 10 + (l[at] - '0');
    return negative ? -code : code;
  }

  // A Content-Length as libcurl reads it: leading blanks, then digits; what
  // follows them is ignored. Nothing when it is out of range (libcurl then
  // reads to the close); false when it holds no number.
  static bool length_of(std::string_view v, std::optional<std::uint64_t>& out) {
    while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
    if (v.empty() || v[0] < '0' || v[0] > '9') return false;
    std::uint64_t n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') break;
      if (n > (static_cast<std::uint64_t>(INT64_MAX) - (c - '0')) / 10) {
        out.reset();
        return true;
      }
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    out = n;
    return true;
  }

  bool header_to_sink(std::string_view l) {
    return http_transfer::on_header(const_cast<char*>(l.data()), 1, l.size(), &t_) == l.size();
  }

  Step head_line(std::string_view l) {
    head_bytes_ += l.size();
    if (head_bytes_ > kMaxHeads) return fail(kRecvError);
    if (state_ == State::Status) {
      bool http10 = false;
      long code = status_of(l, http10);
      if (code == 0) return fail(kUnsupportedProtocol);
      status_ = code;
      http10_ = http10;
      chunked_ = false;
      close_ = false;
      keep_alive_ = false;
      had_header_ = false;
      coded_ = false;
      bad_coding_ = false;
      length_.reset();
      state_ = State::Head;
      header_to_sink(l);
      return Step::More;
    }
    std::string_view content = l;
    while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.remove_suffix(1);
    if (content.empty()) return head_end(l);
    auto colon = content.find(':');
    if (content[0] == ' ' || content[0] == '\t') {
      // A folded line continues the header before it, which there must be.
      if (!had_header_) return fail(kWeirdReply);
      header_to_sink(l);
      return Step::More;
    }
    if (colon == std::string_view::npos) return fail(kWeirdReply);
    had_header_ = true;
    std::string_view name = content.substr(0, colon);
    std::string_view value = content.substr(colon + 1);
    if (iequal(name, "content-length")) {
      if (!length_of(value, length_)) return fail(kWeirdReply);
    } else if (iequal(name, "transfer-encoding")) {
      coded_ = true;
      for_each_token(value, [&](std::string_view coding) {
        if (iequal(coding, "chunked")) chunked_ = true;
        else if (!coding.empty() && !iequal(coding, "identity")) bad_coding_ = true;
      });
    } else if (iequal(name, "connection")) {
      for_each_token(value, [&](std::string_view token) {
        if (iequal(token, "close")) close_ = true;
        if (iequal(token, "keep-alive")) keep_alive_ = true;
      });
    }
    header_to_sink(l);
    return Step::More;
  }

  Step head_end(std::string_view l) {
    if (status_ < 200) {
      // An interim answer: its head goes to the sink and the next one follows.
      header_to_sink(l);
      state_ = State::Status;
      return Step::More;
    }
    if (!header_to_sink(l)) return Step::Stopped;
    // An HTTP/1.0 peer keeps its connection only when it says so.
    keep_ = !close_ && (!http10_ || keep_alive_);
    if (head_request_ || status_ == 204 || status_ == 304) {
      state_ = State::Done;
    } else if (chunked_) {
      state_ = State::ChunkSize;
    } else if (length_ && !coded_) {
      left_ = *length_;
      state_ = left_ ? State::Length : State::Done;
    } else {
      state_ = State::UntilClose;
      keep_ = false;
    }
    return Step::More;
  }

  // The bytes of the left_ still due that have arrived; `after` once all have.
  Step counted_body(State after) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, in_.size() - at_));
    left_ -= n;
    Step s = body(n);
    if (s == Step::More && left_ == 0) state_ = after;
    return s;
  }

  Step body(std::size_t n) {
    // libcurl decodes no transfer coding but chunked here: it fails at the
    // first byte that would need one.
    if (bad_coding_ && n > 0) return fail(kBadEncoding);
    std::size_t took = http_transfer::on_write(const_cast<char*>(in_.data()) + at_, 1, n, &t_);
    at_ += n;
    return took == n ? Step::More : Step::Stopped;
  }

  Step run() {
    while (at_ < in_.size() || state_ == State::Done) {
      Step s = Step::More;
      switch (state_) {
        case State::Status:
        case State::Head: {
          if (state_ == State::Status) {
            if (!http_prefix(in_.substr(at_))) return fail(kUnsupportedProtocol);
          }
          bool too_long = false;
          auto l = line(kMaxHeadLine, too_long);
          if (too_long) return fail(kOutOfMemory);
          if (!l) return Step::More;
          s = head_line(*l);
          break;
        }
        case State::Length: s = counted_body(State::Done); break;
        case State::UntilClose: s = body(in_.size() - at_); break;
        case State::ChunkSize: {
          // Hex digits, then anything (extensions, CR) up to the line feed.
          std::size_t i = at_, digits = 0;
          std::uint64_t size = 0;
          for (; i < in_.size(); ++i) {
            char c = in_[i];
            int v = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (v < 0) break;
            if (++digits > kMaxChunkDigits) return fail(kRecvError);
            size = size * 16 + static_cast<std::uint64_t>(v);
          }
          if (i == in_.size()) return Step::More;
          if (digits == 0 || size > static_cast<std::uint64_t>(INT64_MAX)) return fail(kRecvError);
          at_ = i;
          left_ = size;
          state_ = State::ChunkLine;
          break;
        }
        case State::ChunkLine: {
          // Extensions and the line end of a chunk size, dropped as they come.
          std::size_t nl = in_.find('\n', at_);
          if (nl == std::string_view::npos) {
            at_ = in_.size();
            return Step::More;
          }
          at_ = nl + 1;
          state_ = left_ ? State::ChunkData : State::Trailer;
          break;
        }
        case State::ChunkData: s = counted_body(State::ChunkEnd); break;
        case State::ChunkEnd: {
          char c = in_[at_];
          if (c == '\n') {
            state_ = State::ChunkSize;
          } else if (c != '\r') {
            return fail(kRecvError);
          }
          ++at_;
          break;
        }
        case State::Trailer: {
          bool too_long = false;
          auto l = line(kMaxTrailerLine, too_long);
          if (too_long) return fail(kRecvError);
          if (!l) return Step::More;
          std::string_view content = *l;
          while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.remove_suffix(1);
          if (content.empty()) {
            state_ = State::Done;
          } else if (content.find(':') == std::string_view::npos) {
            return fail(kBadArgument);
          } else {
            std::string with_end = std::string(content) + "\r\n";
            header_to_sink(with_end);
          }
          break;
        }
        case State::Done: return Step::Done;
      }
      if (s != Step::More) return s;
    }
    return Step::More;
  }

  Transfer& t_;
  bool head_request_;
  std::string buf_;      // what the last read left unread
  std::string_view in_;  // the bytes being read: the new ones, or buf_ with them

  std::size_t at_ = 0;
  State state_ = State::Status;
  std::uint64_t answer_bytes_ = 0;
  std::size_t head_bytes_ = 0;
  long status_ = 0;
  bool http10_ = false;
  bool chunked_ = false;
  bool close_ = false;
  bool keep_alive_ = false;
  bool had_header_ = false;
  bool coded_ = false;  // a Transfer-Encoding came: libcurl then reads no Content-Length
  bool bad_coding_ = false;
  bool keep_ = false;
  std::optional<std::uint64_t> length_;
  std::uint64_t left_ = 0;
  Failure failure_{0, ""};
};

// An eventfd that a cancellation writes to, so that a wait on the socket
// wakes at once. Shared with the token's callback, which may still run on
// the cancelling thread after the call has let go of it.
struct Wake {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~Wake() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string origin_of(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return {};
  std::string_view rest = url.substr(scheme.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return {};
  std::string_view host = authority;
  if (host.starts_with('[')) {
    host = host.substr(0, host.find(']') + 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (!is_loopback_host(host)) return {};
  return std::string(scheme) + std::string(authority);
}

std::optional<Target> route(const HttpRequest& req) {
  if (!req.proxy.empty() || req.environment_proxy || req.follow_redirects) return std::nullopt;
  for (const auto& [k, v] : req.headers)
    if (iequal(k, "expect") || iequal(k, "transfer-encoding")) return std::nullopt;
  return parse(req.url);
}

struct Call::State {
  State(const HttpRequest& r, Target to, std::optional<std::pair<std::string, std::string>> f)
      : req(r), form(std::move(f)), target(std::move(to)), reader(t, r.method == "HEAD" && !form) {
    t.req = &req;
  }

  const HttpRequest& req;
  std::optional<std::pair<std::string, std::string>> form;
  Target target;
  Transfer t;
  Reader reader;
  std::string head;       // the request's head
  std::string_view body;  // and its body
  int fd = -1;
  bool reused = false;
  std::shared_ptr<Wake> wake;
  std::uint64_t cb_id = 0;
  std::optional<Clock::time_point> deadline;  // of the whole request
  std::optional<HttpError> failed;            // the transport's own failure
  bool cancelled = false;
  bool cut_short = false;  // the request's body was not all sent
  bool finished = false;

  void build();
  bool cancel_seen() {
    if (req.cancel && req.cancel->is_cancelled()) cancelled = true;
    return cancelled;
  }
  // Waits for `events` on the socket until `until`; 0 when the wait ended
  // without them (time up or cancelled, see `cancelled`).
  short wait(short events, std::optional<Clock::time_point> until);
  bool connect();
  // Sends the request; false when the connection failed under it.
  bool send();
  void drop() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  void start();
  expected<HttpResponse, HttpError> finish();
};

void Call::State::build() {
  std::vector<std::string> lines;
  for (const auto& [k, v] : req.headers) lines.push_back(v.empty() ? k + ";" : k + ": " + v);
  lines.emplace_back("Expect:");
  if (form) lines.push_back("Content-Type: " + form->first);
  bool with_body = false;
  if (form) {
    body = form->second;
    with_body = true;
  } else if (req.method != "GET" && req.method != "HEAD") {
    body = req.body;
    with_body = !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  }
  head.reserve(256 + req.headers.size() * 64);
  head += req.method;
  head += ' ';
  head += target.path;
  head += " HTTP/1.1\r\n";
  if (!names(lines, "Host")) head += "Host: " + target.host_header + "\r\n";
  if (!names(lines, "Accept")) head += "Accept: */*\r\n";
  for (const auto& l : lines)
    if (auto sent_line = sent_header_line(l)) head += *sent_line + "\r\n";
  if (with_body) {
    if (!names(lines, "Content-Length")) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (!names(lines, "Content-Type")) head += "Content-Type: application/x-www-form-urlencoded\r\n";
  } else {
    body = {};
  }
  head += "\r\n";
}

short Call::State::wait(short events, std::optional<Clock::time_point> until) {
  for (;;) {
    if (cancel_seen()) return 0;
    int ms = -1;
    if (until) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
      if (left <= 0) return 0;
      ms = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    pollfd p[2] = {{fd, events, 0}, {wake ? wake->fd : -1, POLLIN, 0}};
    int n = ::poll(p, wake ? 2 : 1, ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return POLLERR;
    if (n == 0) continue;  // the time check above ends the wait
    if (p[0].revents) return p[0].revents;
  }
}

bool Call::State::connect() {
  std::optional<Clock::time_point> until = deadline;
  if (req.connect_timeout.count() > 0) {
    auto c = Clock::now() + req.connect_timeout;
    if (!until || c < *until) until = c;
  }
  std::vector<std::string> hosts;
  if (target.host == "localhost") hosts = {"127.0.0.1", "::1"};
  else hosts = {target.host};
  for (const auto& h : hosts) {
    sockaddr_storage a{};
    socklen_t len = 0;
    bool v6 = h.find(':') != std::string::npos;
    if (v6) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
      a6->sin6_family = AF_INET6;
      a6->sin6_port = htons(static_cast<std::uint16_t>(target.port));
      if (::inet_pton(AF_INET6, h.c_str(), &a6->sin6_addr) != 1) continue;
      len = sizeof *a6;
    } else {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
      a4->sin_family = AF_INET;
      a4->sin_port = htons(static_cast<std::uint16_t>(target.port));
      if (::inet_pton(AF_INET, h.c_str(), &a4->sin_addr) != 1) continue;
      len = sizeof *a4;
    }
    fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0) return true;
    if (errno == EINPROGRESS) {
      short got = wait(POLLOUT, until);
      if (cancelled) return false;
      if (!got) {
        failed = error_of(kTimedOut);
        drop();
        return false;
      }
      int err = 0;
      socklen_t elen = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) == 0 && err == 0) return true;
    }
    drop();
  }
  failed = error_of(kCouldntConnect);
  return false;
}

bool Call::State::send() {
  std::size_t total = head.size() + body.size(), done = 0;
  while (done < total) {
    iovec iov[2];
    int n = 0;
    if (done < head.size()) iov[n++] = {head.data() + done, head.size() - done};
    std::size_t body_at = done > head.size() ? done - head.size() : 0;
    if (body.size() > body_at) iov[n++] = {const_cast<char*>(body.data()) + body_at, body.size() - body_at};
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = static_cast<std::size_t>(n);
    ssize_t w = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (w > 0) {
      done += static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      short got = wait(POLLOUT | POLLIN, deadline);
      if (cancelled) return true;
      if (!got) {
        failed = error_of(kTimedOut);
        return true;
      }
      // The peer answers before it has taken the whole body (a refusal):
      // the answer is read, and the connection, cut mid-request, closed.
      if ((got & POLLIN) && !(got & POLLOUT)) {
        cut_short = true;
        return true;
      }
      continue;
    }
    return false;
  }
  return true;
}

void Call::State::start() {
  build();
  if (req.timeout.count() > 0) deadline = Clock::now() + req.timeout;
  if (req.cancel) {
    wake = std::make_shared<Wake>();
    cb_id = req.cancel->on_cancel([w = wake] {
      std::uint64_t one = 1;
      (void)!::write(w->fd, &one, sizeof one);
    });
  }
  if (cancel_seen()) return;
  fd = take_kept(target.origin);
  reused = fd >= 0;
  if (!reused && !connect()) return;
  t.kept_socket = fd;
  if (send()) return;
  // The peer left a kept connection before it took the request: once more
  // on a new one. A send error on a new one shows in the read.
  if (reused) {
    drop();
    reused = false;
    if (!connect()) return;
    t.kept_socket = fd;
    (void)send();
  }
}

expected<HttpResponse, HttpError> Call::State::finish() {
  finished = true;
  std::optional<Failure> result;
  bool done = false;
  char buf[65536];
  while (fd >= 0 && !failed && !cancelled && !done && !result) {
    auto now = Clock::now();
    std::optional<Clock::time_point> until = deadline;
    auto sooner = [&](Clock::time_point c) {
      if (!until || c < *until) until = c;
    };
    if (req.idle_timeout.count() > 0) sooner(t.last_byte + req.idle_timeout);
    if (req.body_idle_timeout.count() > 0 && t.head_complete) sooner(t.last_piece_handled + req.body_idle_timeout);
    if (t.in_tail) sooner(t.tail_until);
    short got = until && *until <= now ? 0 : wait(POLLIN, until);
    if (cancelled) break;
    if (!got) {
      now = Clock::now();
      if (t.in_tail && now >= t.tail_until) break;
      if (deadline && now >= *deadline) {
        result = kTimedOut;
      } else if (req.idle_timeout.count() > 0 && now - t.last_byte >= req.idle_timeout) {
        t.idle_expired = true;
        break;
      } else if (req.body_idle_timeout.count() > 0 && t.head_complete &&
                 now - t.last_piece_handled >= req.body_idle_timeout) {
        t.body_idle_expired = true;
        break;
      }
      continue;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    Reader::Step step;
    if (n > 0) {
      step = reader.feed(buf, static_cast<std::size_t>(n));
    } else if (reused && !reader.any_byte()) {
      // A kept connection the peer had let go: the request once more on a
      // new connection, as nothing of the answer has come yet.
      drop();
      reused = false;
      if (!connect()) break;
      t.kept_socket = fd;
      if (!send() && !failed) result = kSendError;
      continue;
    } else if (n == 0) {
      step = reader.end();
    } else {
      result = kRecvError;
      break;
    }
    if (step == Reader::Step::Failed) result = reader.failure();
    else if (step == Reader::Step::Stopped) result = kWriteError;
    else if (step == Reader::Step::Done) done = true;
    if (!done && !result && n == 0) break;
  }
  cancel_seen();
  if (req.cancel) req.cancel->remove_callback(cb_id);
  bool clean = done && !result && !cancelled && !cut_short && reader.reusable();
  if (fd >= 0) {
    if (clean) give_back(target.origin, fd);
    else ::close(fd);
    fd = -1;
  }
  if (auto stopped = http_transfer::stopped_by_caller(t, cancelled)) return unexpected(*stopped);
  if (failed) return unexpected(*failed);
  if (result) return unexpected(error_of(*result));
  t.resp.status = reader.status();
  t.resp.effective_url = req.url;
  return std::move(t.resp);
}

Call::Call(const HttpRequest& req, Target target, std::optional<std::pair<std::string, std::string>> form)
    : s_(std::make_unique<State>(req, std::move(target), std::move(form))) {}

Call::~Call() {
  if (s_ && !s_->finished) {
    if (s_->req.cancel && s_->wake) s_->req.cancel->remove_callback(s_->cb_id);
    s_->drop();
  }
}

void Call::start() { s_->start(); }

expected<HttpResponse, HttpError> Call::finish() { return s_->finish(); }

}  // namespace velmora::loopback_http
