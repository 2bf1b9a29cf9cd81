// Parse (Markdown, HTML) and Split with the defaults on a few MB of mixed
// Chinese and English text: the machine's Chinese message catalogues, or a
// generated text where there are none. BM_ParseNestedHTML parses HTML nested
// n deep ("<div>"×n + "x" + "</div>"×n and other shapes) beside a flat
// document of the same size and reports both times and their ratio, which
// stays flat as n grows when the parse is linear. The HTML documentation of
// the machine is read beside the HTML5 parser alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "../tests/kb/document/corpus.hpp"
#include "internal/document/document.hpp"
#include "internal/document/html_stream.hpp"
#include "internal/document/text.hpp"

namespace {

using namespace velmora::kb::document;

const std::string& mixed_text() {
  static const std::string text = [] {
    std::string t = velmora::test::corpus::mixed_chinese_english(4 << 20);
    if (t.empty()) {
      const std::string para =
          "The knowledge base keeps articles and cuts them into chunks. 知识库保存文章，并把文章切成片段；"
          "每个片段都会被嵌入向量索引。Search finds the nearest chunks by meaning!\n\n";
      while (t.size() < (4u << 20)) t += para;
    }
    return t;
  }();
  return text;
}

// The text as a Markdown document: a heading every 40 paragraphs.
const std::string& markdown() {
  static const std::string md = [] {
    std::string out;
    size_t para = 0, start = 0;
    const std::string& t = mixed_text();
    while (start < t.size()) {
      size_t end = t.find("\n\n", start);
      if (end == std::string::npos) end = t.size();
      if (para++ % 40 == 0) out += "## 第 " + std::to_string(para) + " 节 Section\n\n";
      out.append(t, start, end - start);
      out += "\n\n";
      start = end + 2;
    }
    return out;
  }();
  return md;
}

const std::string& html() {
  static const std::string h = [] {
    std::string out = "<!doctype html><html><head><title>Bench</title></head><body>";
    size_t start = 0;
    const std::string& t = mixed_text();
    while (start < t.size()) {
      size_t end = t.find("\n\n", start);
      if (end == std::string::npos) end = t.size();
      out += "<p>";
      for (size_t i = start; i < end; ++i) {
        char c = t[i];
        if (c == '<') out += "&lt;";
        else if (c == '&') out += "&amp;";
        else out += c;
      }
      out += "</p>\n";
      start = end + 2;
    }
    return out + "</body></html>";
  }();
  return h;
}

void run_parse(benchmark::State& state, const std::string& raw, std::string_view type) {
  for (auto _ : state) {
    auto d = Parse(raw, type, "");
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(raw.size()));
}

void BM_ParseMarkdown(benchmark::State& state) { run_parse(state, markdown(), "markdown"); }
void BM_ParseHTML(benchmark::State& state) { run_parse(state, html(), "html"); }
void BM_ParseText(benchmark::State& state) { run_parse(state, mixed_text(), "text"); }

void BM_SplitDefaults(benchmark::State& state) {
  const std::string body = Parse(mixed_text(), "text", "")->body;
  size_t chunks = 0;
  for (auto _ : state) {
    auto c = Split(body, {});
    chunks = c.size();
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
  state.counters["chunks"] = static_cast<double>(chunks);
  state.counters["body_MB"] = static_cast<double>(body.size()) / 1e6;
}

// Nesting shapes, each `n` levels deep around one text.
std::string nested(int shape, int n) {
  static constexpr const char* kOpen[] = {"<div>", "<b>", "<span>", "<p><b id=x>", "<table><tr><td>", "<li><i>"};
  static constexpr const char* kClose[] = {"</div>", "</b>", "</span>", "</b></p>", "</td></tr></table>", "</i></li>"};
  std::string out;
  std::string_view open = kOpen[shape], close = kClose[shape];
  out.reserve((open.size() + close.size()) * static_cast<size_t>(n) + 1);
  for (int i = 0; i < n; ++i) out += open;
  out += "x";
  for (int i = 0; i < n; ++i) out += close;
  return out;
}

// Sibling paragraphs to the same size.
std::string flat(size_t bytes) {
  std::string out;
  out.reserve(bytes + 16);
  while (out.size() < bytes) out += "<div>x</div>";
  return out;
}

double seconds_to_parse(const std::string& raw) {
  auto t0 = std::chrono::steady_clock::now();
  auto d = Parse(raw, "html", "");
  benchmark::DoNotOptimize(d);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_ParseNestedHTML(benchmark::State& state) {
  const int shape = static_cast<int>(state.range(0));
  const int n = static_cast<int>(state.range(1));
  const std::string deep = nested(shape, n);
  const std::string wide = flat(deep.size());
  double flat_s = seconds_to_parse(wide);
  double deep_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto d = Parse(deep, "html", "");
    deep_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!d || d->body.find('x') == std::string::npos) state.SkipWithError("the text was lost");
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(deep.size()));
  state.counters["depth"] = n;
  state.counters["MB"] = static_cast<double>(deep.size()) / 1e6;
  state.counters["nested_ms"] = deep_s * 1e3;
  state.counters["flat_ms"] = flat_s * 1e3;
  state.counters["ratio"] = flat_s > 0 ? deep_s / flat_s : 0;
}

// The HTML documentation of this machine, each file through parseHTML
// (which reads what it can in one pass) beside the HTML5 parser alone: both
// times, their ratio, and the share of the bytes read without the parser.
void BM_HtmlDocumentationReadVersusParsed(benchmark::State& state) {
  std::vector<std::string> docs;
  for (const auto& p : velmora::test::corpus::files("/usr/share/doc", ".html", 3000))
    docs.push_back(velmora::test::corpus::slurp(p));
  if (docs.empty()) return state.SkipWithError("no HTML documentation here");
  size_t bytes = 0, streamed = 0;
  for (const auto& d : docs) {
    bytes += d.size();
    if (streamHTML(d)) streamed += d.size();
  }
  auto time = [&](auto parse) {
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& d : docs) benchmark::DoNotOptimize(parse(d));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  double read_s = 0, parsed_s = 0;
  for (auto _ : state) {
    read_s = time([](const std::string& d) { return parseHTML(d); });
    parsed_s = time([](const std::string& d) { return parseHTMLTree(d); });
  }
  std::printf(
      "HTML documentation, %zu files, %.1f MB: read %.1f ms, parsed %.1f ms, ratio %.2fx; %.0f%% of the bytes read "
      "without the parser\n",
      docs.size(), bytes / 1e6, read_s * 1e3, parsed_s * 1e3, read_s / parsed_s, 100.0 * streamed / bytes);
  state.counters["read_ms"] = read_s * 1e3;
  state.counters["parsed_ms"] = parsed_s * 1e3;
  state.counters["ratio"] = read_s / parsed_s;
}

}  // namespace

// Shapes: 0 div, 1 b, 2 span, 3 p with b, 4 table cell, 5 li with i.
BENCHMARK(BM_ParseNestedHTML)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {12500, 50000, 200000, 1000000}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_HtmlDocumentationReadVersusParsed)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ParseMarkdown)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseHTML)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplitDefaults)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
