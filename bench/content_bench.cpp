// The content commands beside the bare request they forward: get_article_list
// of a 1,000-item answer beside a GET of the same URL with the HTTP wrapper,
// and upload_image_bytes_to_daemon of 10 MiB beside a bare multipart POST of
// the same bytes. Both go to one in-process server that answers at once.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/app/dispatcher.hpp"
#include "shell/media/images.hpp"
#include "shell/models/article.hpp"
#include "shell/models/envelope.hpp"
#include "shell/platform/headless.hpp"
#include "velmora/common/encoding.hpp"
#include "velmora/common/http_client.hpp"

#include "ratios.hpp"

namespace {

using namespace velmora;
using namespace velmora::shell;

std::string article_list_answer(int n) {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < n; ++i) {
    list.push_back({{"id", i},
                    {"title", "文章标题 " + std::to_string(i)},
                    {"desc", "一段描述文字，说明这篇文章写了什么。"},
                    {"cover", ""},
                    {"created_at", "2026-12-01T08:00:00Z"},
                    {"updated_at", "2026-12-02T08:00:00Z"},
                    {"publish_data",
                     {{"title", "发布标题 " + std::to_string(i)},
                      {"desc", "发布描述"},
                      {"files", {"/home/u/a.png", "/home/u/b.png"}},
                      {"thumb", nlohmann::json::array()},
                      {"markdown", "# 标题\n\n正文 ![图](https://x/y.png) 和 ![本地](/home/u/c.png)\n"},
                      {"autoThumb", true}}},
                    {"pub_hash", "abcdef0123456789"},
                    {"status", 1},
                    {"publish_status", 2},
                    {"publish_type", 1}});
  }
  return nlohmann::json{{"code", 200}, {"msg", "ok"}, {"data", {{"list", list}, {"pager", {{"total", n}}}}}}.dump();
}

struct Stage {
  httplib::Server server;
  std::thread server_thread;
  int port = 0;
  const std::string list_answer = article_list_answer(1000);
  const std::string image = std::string(10u * 1024u * 1024u, '\x5a');
  const std::string image_b64 = base64_encode(image);

  platform::HeadlessApp app;
  std::thread loop;

  Stage() {
    // A type the server does not compress: the stand-in's brotli would
    // otherwise be most of the time of both sides.
    server.Get("/article/list", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(list_answer, "application/octet-stream");
    });
    server.Post("/pix/upload", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"code":0,"msg":"","data":"http://127.0.0.1/i.png"})", "application/json");
    });
    server.set_tcp_nodelay(true);
    port = server.bind_to_any_port("127.0.0.1");
    server_thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    auto state = std::make_shared<AppState>();
    state->backend.with([&](BackendInfo& b) {
      b.port = static_cast<std::uint16_t>(port);
      b.auth = "bench-token";
    });
    app.manage(state);
    app.set_invoke_handler([this](platform::Invocation& inv) { return invoke_dispatch(app, inv); });
    loop = std::thread([this] { app.run(nullptr); });
  }
  ~Stage() {
    app.exit(0);
    loop.join();
    server.stop();
    server_thread.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
};

Stage& stage() {
  static Stage* s = new Stage();  // lives to the end of the program
  return *s;
}

void BM_GetArticleList1000(benchmark::State& state) {
  auto& s = stage();
  platform::InvokePayload p;
  p.json = {{"params", {{"page", {{"current", 1}, {"size", 1000}}}}}};
  for (auto _ : state) {
    auto r = s.app.invoke_and_wait("get_article_list", p);
    if (!r.first) state.SkipWithError(r.second.c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GetArticleList1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_BareGetArticleList1000(benchmark::State& state) {
  auto& s = stage();
  HttpRequest req;
  req.url = s.base() + "/article/list?current=1&size=1000&simple=true";
  req.headers = {{"Authorization", "bench-token"}};
  for (auto _ : state) {
    auto r = http_request(req);
    if (!r) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_BareGetArticleList1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_UploadImageBytes10MiB(benchmark::State& state) {
  auto& s = stage();
  platform::InvokePayload p;
  p.json = {{"data", s.image_b64}, {"ext", "png"}};
  for (auto _ : state) {
    auto r = s.app.invoke_and_wait("upload_image_bytes_to_daemon", p);
    if (!r.first) state.SkipWithError(r.second.c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_UploadImageBytes10MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareMultipart10MiB(benchmark::State& state) {
  auto& s = stage();
  HttpRequest req;
  req.method = "POST";
  req.url = s.base() + "/pix/upload";
  req.headers = {{"Authorization", "bench-token"}};
  for (auto _ : state) {
    req.multipart = {MultipartPart{"file", s.image, "paste.png", ""}};
    auto r = http_request(req);
    if (!r) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_BareMultipart10MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The shares of get_article_list after the request as it was: reading the
// answer whole, turning it into the page, writing the reply.
void BM_ArticleListRead(benchmark::State& state) {
  auto& s = stage();
  for (auto _ : state) {
    auto env = parse_daemon_response<ArticleListData>(s.list_answer);
    benchmark::DoNotOptimize(env);
  }
}
BENCHMARK(BM_ArticleListRead)->Unit(benchmark::kMillisecond);

void BM_ArticleListConvertAndWrite(benchmark::State& state) {
  auto& s = stage();
  auto env = parse_daemon_response<ArticleListData>(s.list_answer);
  for (auto _ : state) {
    auto page = article_page_from(*env->data, PageParams{1, 1000});
    auto text = json::to_json_text(page);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ArticleListConvertAndWrite)->Unit(benchmark::kMillisecond);

// The one pass that replaces both: the reply written as the answer is read,
// which is known to be well-formed UTF-8 as the command knows it.
void BM_ArticleListOnePass(benchmark::State& state) {
  auto& s = stage();
  std::string reply;
  for (auto _ : state) {
    if (!article_page_reply_in_one_pass(s.list_answer, PageParams{1, 1000}, reply, true))
      state.SkipWithError("declined");
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_ArticleListOnePass)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same on the calling thread alone (a list of one piece): what writing
// the items in pieces on several threads saves.
void BM_ArticleListOnePassOneThread(benchmark::State& state) {
  auto& s = stage();
  std::string reply;
  for (auto _ : state) {
    if (!article_page_reply_in_one_pass(s.list_answer, PageParams{1, 1000}, reply, true, json::ListSplit{1}))
      state.SkipWithError("declined");
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_ArticleListOnePassOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

// The fixed cost of one upload invocation: a pasted image of 3 bytes.
void BM_UploadImageBytesTiny(benchmark::State& state) {
  auto& s = stage();
  platform::InvokePayload p;
  p.json = {{"data", "YWJj"}, {"ext", "png"}};
  for (auto _ : state) {
    auto r = s.app.invoke_and_wait("upload_image_bytes_to_daemon", p);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_UploadImageBytesTiny)->Unit(benchmark::kMillisecond)->UseRealTime();

// The share of the upload that is the pasted data's decoding.
void BM_DecodePasted10MiB(benchmark::State& state) {
  auto& s = stage();
  for (auto _ : state) {
    auto r = media::decode_image_base64(s.image_b64);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DecodePasted10MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return velmora_bench::run_with_ratios(argc, argv,
                                        {{"BM_GetArticleList1000", "BM_BareGetArticleList1000"},
                                         {"BM_ArticleListOnePass", "BM_ArticleListOnePassOneThread"}});
}
