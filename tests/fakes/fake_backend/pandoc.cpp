// /pandoc/input and /pandoc/output: the conversions run the pandoc copy in
// $VELMORA_PANDOC_DIR, as the real backend does. Scripted routes of the same
// names take precedence (the generic handler answers them).
//   POST /pandoc/input  {"input": path}            -> data: the document as Markdown
//   POST /pandoc/output {"markdown": m, "output": path} -> data: {"path": path}
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "fake_backend.hpp"
#include "velmora/common/process.hpp"

namespace fake_backend {

namespace {

// Runs pandoc with `args`; its standard output, or the failure text.
bool run_pandoc(const std::vector<std::string>& args, std::string& out) {
  const char* dir = std::getenv("VELMORA_PANDOC_DIR");
  if (!dir) {
    out = "VELMORA_PANDOC_DIR is not set";
    return false;
  }
  velmora::SpawnOptions o;
  o.program = std::string(dir) + "/pandoc";
  o.args = args;
  o.pipe_stderr = false;
  auto proc = velmora::Process::spawn(o);
  if (!proc) {
    out = "pandoc: " + proc.error().message;
    return false;
  }
  auto fd = proc->take_stdout();
  char buf[65536];
  ssize_t n;
  while (fd && (n = ::read(fd->get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  auto st = proc->wait();
  if (!st || !st->success()) {
    out = "pandoc failed: " + (st ? st->describe() : st.error().message);
    return false;
  }
  return true;
}

void answer(httplib::Response& res, const json& body) { res.set_content(body.dump(), "application/json"); }

}  // namespace

void install_pandoc(FakeBackend& fb) {
  if (fb.routes.contains("POST /pandoc/input") || fb.routes.contains("POST /pandoc/output")) return;
  fb.server.Post("/pandoc/input", [](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body["input"].is_string()) return answer(res, {{"code", 400}, {"msg", "bad body"}});
    std::string out;
    if (!run_pandoc({body["input"].get<std::string>(), "-t", "markdown"}, out))
      return answer(res, {{"code", 500}, {"msg", out}});
    answer(res, envelope(out));
  });
  fb.server.Post("/pandoc/output", [](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body["markdown"].is_string() || !body["output"].is_string())
      return answer(res, {{"code", 400}, {"msg", "bad body"}});
    std::string output = body["output"];
    std::string source = output + ".source.md";
    std::ofstream(source, std::ios::binary) << body["markdown"].get<std::string>();
    std::string out;
    bool ok = run_pandoc({"-f", "markdown", "-s", "-o", output, source}, out);
    std::remove(source.c_str());
    if (!ok) return answer(res, {{"code", 500}, {"msg", out}});
    answer(res, envelope({{"path", output}}));
  });
}

}  // namespace fake_backend
