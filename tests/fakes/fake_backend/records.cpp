// Answers given byte for byte: the script's "answer_files" maps
// "METHOD /path" to a file whose whole content is the answer body, read
// again for every request (a test may rewrite it between requests).
#include <fstream>
#include <iterator>
#include <string>

#include "fake_backend.hpp"

namespace fake_backend {

namespace {

std::string regex_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

void install_answer_files(FakeBackend& fb) {
  const json files = fb.script.value("answer_files", json::object());
  for (const auto& [route, file] : files.items()) {
    auto space = route.find(' ');
    if (space == std::string::npos || !file.is_string()) continue;
    std::string method = route.substr(0, space);
    std::string pattern = regex_escape(route.substr(space + 1));
    std::string path = file.get<std::string>();
    auto handler = [path](const httplib::Request&, httplib::Response& res) {
      std::ifstream in(path, std::ios::binary);
      if (!in) {
        res.status = 500;
        return;
      }
      // With its charset the type is not one the server compresses, so the
      // answer goes out as it is stored.
      res.set_content(std::string(std::istreambuf_iterator<char>(in), {}), "application/json; charset=utf-8");
    };
    if (method == "GET") fb.server.Get(pattern, handler);
    else if (method == "POST") fb.server.Post(pattern, handler);
    else if (method == "PUT") fb.server.Put(pattern, handler);
    else if (method == "DELETE") fb.server.Delete(pattern, handler);
  }
}

}  // namespace fake_backend
