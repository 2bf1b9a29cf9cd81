#pragma once
// Reads the service's generation event stream as the desktop shell does:
// blocks at blank lines, "event:" and "data:" lines, data of a block without
// a name decoded (backslash-backslash to a backslash, backslash-n to a line
// feed, in one pass), and a streaming POST that hands each event on.
#include <httplib.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::test {

struct SseEvent {
  std::string name;  // "" for a data event
  std::string data;  // decoded for data events, as sent otherwise
};

inline std::string DecodeEventData(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\\' && i + 1 < data.size() && (data[i + 1] == 'n' || data[i + 1] == '\\')) {
      out += data[i + 1] == 'n' ? '\n' : '\\';
      ++i;
    } else {
      out += data[i];
    }
  }
  return out;
}

class SseReader {
 public:
  // Feeds bytes as they arrive; returns the events completed by them.
  std::vector<SseEvent> feed(std::string_view bytes) {
    buf_.append(bytes);
    std::vector<SseEvent> out;
    for (size_t end = buf_.find("\n\n"); end != std::string::npos; end = buf_.find("\n\n")) {
      std::string block = buf_.substr(0, end);
      buf_.erase(0, end + 2);
      if (block.find_first_not_of(" \t\r\n") == std::string::npos) continue;
      SseEvent ev;
      std::string data;
      bool has_data = false;
      size_t start = 0;
      while (start <= block.size()) {
        size_t nl = block.find('\n', start);
        std::string_view line(block.data() + start, (nl == std::string::npos ? block.size() : nl) - start);
        start = nl == std::string::npos ? block.size() + 1 : nl + 1;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) continue;
        std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
        if (value.starts_with(' ')) value.remove_prefix(1);
        if (name == "event") ev.name = std::string(value);
        if (name == "data") {
          if (has_data) data += '\n';
          data += value;
          has_data = true;
        }
      }
      ev.data = ev.name.empty() ? DecodeEventData(data) : data;
      out.push_back(std::move(ev));
    }
    return out;
  }
  const std::string& rest() const { return buf_; }

 private:
  std::string buf_;
};

struct StreamAnswer {
  int status = 0;
  std::string content_type;
  std::string body;  // raw bytes
  std::vector<SseEvent> events;
  bool transport_ok = true;
};

// POSTs `body` and reads the answer piece by piece; `on_event` returning
// false closes the connection at once.
inline StreamAnswer PostStream(int port, const std::string& token, const std::string& path, const std::string& body,
                               const std::function<bool(const SseEvent&)>& on_event = {}) {
  StreamAnswer a;
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(60, 0);
  SseReader reader;
  httplib::Request req;
  req.method = "POST";
  req.path = path;
  req.headers = {{"Authorization", token}, {"Content-Type", "application/json"}};
  req.body = body;
  req.response_handler = [&](const httplib::Response& r) {
    a.status = r.status;
    a.content_type = r.get_header_value("Content-Type");
    return true;
  };
  req.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
    a.body.append(data, n);
    for (auto& ev : reader.feed(std::string_view(data, n))) {
      a.events.push_back(ev);
      if (on_event && !on_event(a.events.back())) return false;
    }
    return true;
  };
  httplib::Response res;
  httplib::Error err = httplib::Error::Success;
  a.transport_ok = cli.send(req, res, err);
  return a;
}

}  // namespace velmora::test
