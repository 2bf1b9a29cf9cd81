/*
 * Serves the rebuild of the vector index as an event stream, and the state of that index as JSON.
 * A rebuild claims the shared status under its mutex, compares the target dimension with the
 * configured one, recreates the vector table and embeds the stored chunks of the done articles
 * again. Its progress goes both to the caller and into the shared status, which the stats route
 * reads under the same mutex. The claim ends with the Rebuild object, whose destructor resets the
 * status.
 */
#include <fmt/format.h>

#include <mutex>

#include "internal/api/binding.hpp"
#include "internal/api/envelope.hpp"
#include "internal/api/handlers.hpp"
#include "internal/db/pool.hpp"
#include "velmora/common/log.hpp"

namespace velmora::kb::api {

namespace {

struct IndexCounts {
  std::int64_t knowledge_bases = 0, articles = 0, done_articles = 0, chunks = 0;
};

// For statements that yield exactly one row, as a plain COUNT does: only a failed step is checked,
// not whether a row came.
Result<std::int64_t> count(db::Conn& c, const char* sql) {
  auto st = c.prepare(sql);
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  return st->integer(0);
}

Result<IndexCounts> getIndexStats(db::Pool& pool, const CancellationToken& ctx) {
  auto s = pool.acquire(ctx);
  if (!s) return fail(s.error().wrap("count knowledge_bases"));
  db::Conn& c = **s;
  IndexCounts n;
  // Each query is paired with the words its error is wrapped in and the field it fills; the first
  // failure ends the run, so a caller never gets partly filled counts.
  struct Q {
    const char* sql;
    const char* words;
    std::int64_t* out;
  } qs[] = {{"SELECT COUNT(*) FROM knowledge_bases", "count knowledge_bases", &n.knowledge_bases},
            {"SELECT COUNT(*) FROM articles", "count articles", &n.articles},
            {"SELECT COUNT(*) FROM articles WHERE status = 'done'", "count done articles", &n.done_articles},
            {"SELECT COUNT(*) FROM article_chunks", "count chunks", &n.chunks}};
  for (const auto& q : qs) {
    auto v = count(c, q.sql);
    if (!v) return fail(v.error().wrap(q.words));
    *q.out = *v;
  }
  return n;
}

struct ChunkData {
  std::string id, content;
};

Result<std::vector<ChunkData>> article_chunks(db::Pool& pool, const CancellationToken& ctx, const std::string& id) {
  auto s = pool.acquire(ctx);
  if (!s) return fail(s.error());
  auto st = (*s)->prepare("SELECT id, content FROM article_chunks WHERE article_id = ? ORDER BY chunk_index");
  if (!st) return fail(st.error());
  st->bind(1, id);
  std::vector<ChunkData> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return out;
    out.push_back({st->text(0), st->text(1)});
  }
}

// Reads the whole list before any article is worked on, so an article that becomes done later is
// not part of the running rebuild.
Result<std::vector<std::string>> done_article_ids(db::Pool& pool, const CancellationToken& ctx) {
  auto s = pool.acquire(ctx);
  if (!s) return fail(s.error().wrap("query done articles"));
  auto st = (*s)->prepare("SELECT id FROM articles WHERE status = 'done' ORDER BY created_at ASC");
  if (!st) return fail(st.error().wrap("query done articles"));
  std::vector<std::string> out;
  for (;;) {
    auto row = st->step();
    // A failure before the first row counts as the query failing, a later one as the iteration
    // failing.
    if (!row) return fail(row.error().wrap(out.empty() ? "query done articles" : "iterate articles"));
    if (!*row) return out;
    out.push_back(st->text(0));
  }
}

// One rebuild request: its events, its claim of the status, and the work.
class Rebuild {
 public:
  Rebuild(SystemDeps& deps, httplib::DataSink& sink) : d_(deps), sink_(sink) {}

  void Run(std::int64_t new_dim) {
    {
      // Test and claim happen under one lock, so two requests cannot both start. The refusal uses
      // write and not event, because event takes this same lock and would overwrite the running
      // rebuild's status.
      std::lock_guard lock(d_.rebuild.mu);
      if (d_.rebuild.in_progress) {
        // Nothing of the running rebuild is touched: not the table, not the status.
        write("error", 0, 0, "重建索引失败：已有索引重建正在进行，请等待其结束");
        return;
      }
      d_.rebuild.in_progress = true;
      d_.rebuild.current = d_.rebuild.total = 0;
      d_.rebuild.message = "准备开始重建";
    }
    // Set only past the refusal: a refused request must not let its destructor clear the status of
    // the rebuild that is running.
    claimed_ = true;
    Steps(new_dim);
  }

  // Releases the claim on every way out of Steps, early error returns and exceptions included;
  // otherwise later rebuilds would be refused.
  ~Rebuild() {
    if (!claimed_) return;
    std::lock_guard lock(d_.rebuild.mu);
    d_.rebuild.in_progress = false;
    d_.rebuild.current = d_.rebuild.total = 0;
    d_.rebuild.message.clear();
  }

 private:
  void Steps(std::int64_t new_dim) {
    auto cfg = d_.configs.Latest();
    if (!cfg) return event("error", 0, 0, fmt::format("获取 LLM 配置失败：{}", cfg.error().text()));
    // A new_dim below 1 means "use the model's own". With a model of 1024, a request of 0 goes
    // ahead with 1024, while 768 is refused by the comparison below.
    std::int64_t target = new_dim >= 1 ? new_dim : cfg->embed_dim;
    logf("[system] rebuild-indexes: target_dim={}, current_repo_dim={}", target, d_.vecs.Dim());
    std::int64_t config_dim = cfg->embed_dim > 0 ? cfg->embed_dim : vec::kDefaultDim;
    std::int64_t want = target > 0 ? target : vec::kDefaultDim;
    if (want != config_dim) {
      // Refused before the table is dropped: every article would fail the
      // dimension check and the index would be left empty.
      return event("error", 0, 0,
                   fmt::format("重建索引失败：目标维度 {} 与当前模型的向量维度 {} 不一致", want, config_dim));
    }
    auto counts = getIndexStats(d_.pool, ctx_);
    if (!counts) return event("error", 0, 0, fmt::format("统计索引信息失败：{}", counts.error().text()));
    const std::int64_t D = counts->done_articles;
    event("progress", 0, D, fmt::format("开始重建，共 {} 篇文章", D));
    auto rebuilt = perform(target);
    if (!rebuilt) return event("error", 0, 0, fmt::format("重建索引失败：{}", rebuilt.error().text()));
    // The two numbers count articles, as in the progress events, but the message gives the number
    // of chunks.
    event("complete", D, D, fmt::format("成功重建 {} 个分块的向量索引", *rebuilt));
  }

  // Recreates the table, then fills it article by article and returns the number of chunks stored.
  // A failing article is logged and skipped: with articles of 4, 0 and 2 chunks the result is 6,
  // or 2 if the first one fails.
  Result<std::int64_t> perform(std::int64_t target) {
    logf("[system] start rebuild: target_dim={}", target);
    if (auto r = d_.vecs.RecreateTable(ctx_, target); !r) return fail(r.error().wrap("recreate vec_chunks table"));
    logf("[system] vec_chunks table recreated with dim={}", target);
    auto ids = done_article_ids(d_.pool, ctx_);
    if (!ids) return fail(ids.error());
    const auto N = static_cast<std::int64_t>(ids->size());
    logf("[system] found {} articles to rebuild", N);
    std::int64_t chunks = 0, failed = 0, embedded = 0;
    for (std::int64_t j = 0; j < N; ++j) {
      const std::string& id = (*ids)[static_cast<size_t>(j)];
      // The number sent is the articles already passed, the text names the one being started: for
      // three articles 0, 1, 2 go with 1/3, 2/3, 3/3.
      event("progress", j, N, fmt::format("正在处理第 {}/{} 篇文章", j + 1, N));
      logf("[system] rebuilding progress: {}/{} articles", j, N);
      auto rows = article_chunks(d_.pool, ctx_, id);
      if (!rows) {
        logf("[system] skip article {}: get chunks failed: {}", id, rows.error().text());
        ++failed;
        continue;
      }
      // An article without chunks counts neither as failed nor as embedded.
      if (rows->empty()) continue;
      if (auto r = reembed(id, *rows); !r) {
        logf("[system] skip article {}: reembed failed: {}", id, r.error().text());
        ++failed;
        continue;
      }
      ++embedded;
      chunks += static_cast<std::int64_t>(rows->size());
    }
    logf("[system] rebuild completed: {} chunks rebuilt", chunks);
    // Some failures are tolerated as long as one article got its vectors. If all articles were
    // merely empty, failed is 0 and the rebuild succeeds with 0 chunks.
    if (failed > 0 && embedded == 0) return fail(fmt::format("{} 篇文章均未能重新生成向量", failed));
    return chunks;
  }

  // Texts and ids are built in the same order, so that position i in both belongs to the same
  // chunk when the vectors are stored.
  Status reembed(const std::string& article_id, const std::vector<ChunkData>& rows) {
    std::vector<std::string> texts, ids;
    for (const auto& r : rows) texts.push_back(r.content), ids.push_back(r.id);
    auto v = d_.articles.EmbedTexts(ctx_, texts);
    if (!v) return fail(v.error().wrap("embed batch"));
    // The dimension is taken from the first vector, which exists only if the result is not empty.
    if (!v->empty())
      if (auto e = d_.vecs.EnsureDim(ctx_, static_cast<std::int64_t>((*v)[0].size())); !e)
        return fail(e.error().wrap("ensure dim"));
    return d_.articles.StoreVectors(ctx_, article_id, ids, *v, false);
  }

  // Updates the shared status first, then sends. The lock is released before the write, so a slow
  // client does not hold up the stats route.
  void event(const char* type, std::int64_t current, std::int64_t total, const std::string& message) {
    {
      std::lock_guard lock(d_.rebuild.mu);
      d_.rebuild.current = current;
      d_.rebuild.total = total;
      d_.rebuild.message = message;
    }
    write(type, current, total, message);
  }

  void write(const char* type, std::int64_t current, std::int64_t total, const std::string& message) {
    Json j;
    j["type"] = type;
    j["current"] = current;
    j["total"] = total;
    j["message"] = message;
    std::string frame = "data: " + Dump(j) + "\n\n";
    // A caller that went away cancels the remaining work.
    if (!sink_.write(frame.data(), frame.size())) ctx_.cancel();
  }

  SystemDeps& d_;
  httplib::DataSink& sink_;
  CancellationToken ctx_;
  bool claimed_ = false;
};

}  // namespace

// Both handlers keep a reference to deps, and so does the stream's provider, so deps must outlive
// the server's last request.
void RegisterSystem(Router& r, SystemDeps& deps) {
  r.handle("POST", "/api/v1/system/rebuild-indexes", Gate::MasterKey,
           [&deps](const Request& req, httplib::Response& res) {
             std::int64_t new_dim = 0;
             Binder b(req.body());
             if (!b.i64("new_dim", new_dim).ok()) return BadRequest(res);
             res.set_header("Cache-Control", "no-cache");
             res.set_header("Connection", "keep-alive");
             res.set_header("X-Accel-Buffering", "no");
             // Runs after the handler has returned, hence new_dim is captured by value. From here
             // on failures can reach the caller only as error events, since the headers are
             // already settled.
             res.set_chunked_content_provider("text/event-stream", [&deps, new_dim](size_t, httplib::DataSink& sink) {
               // The temporary is destroyed at the end of this statement, so the claim is released
               // before the stream is closed.
               Rebuild(deps, sink).Run(new_dim);
               sink.done();
               return true;
             });
           });
  r.handle("GET", "/api/v1/system/index-stats", Gate::MasterKey, [&deps](const Request&, httplib::Response& res) {
    CancellationToken ctx;
    auto counts = getIndexStats(deps.pool, ctx);
    if (!counts) return Failed(res, counts.error());
    std::int64_t config_dim = 0;
    // A configuration that cannot be read leaves 0 here instead of failing the request.
    if (auto cfg = deps.configs.Latest()) config_dim = cfg->embed_dim;
    // Fallbacks for when the counts below fail: no vectors present and every chunk expected, so an
    // index with chunks is then reported as incomplete.
    std::int64_t actual = 0, expected = counts->chunks;
    if (auto s = deps.pool.acquire(ctx)) {
      db::Conn& c = **s;
      if (auto v = count(c, "SELECT COUNT(DISTINCT chunk_id) FROM vec_chunks")) actual = *v;
      else logf("[system] failed to count vec_chunks: {}", v.error().text());
      // Only chunks of done articles are expected, matching the articles a rebuild takes.
      if (auto v = count(c,
                         "SELECT COUNT(*) FROM article_chunks WHERE article_id IN "
                         "(SELECT id FROM articles WHERE status = 'done')"))
        expected = *v;
      else logf("[system] failed to count expected chunks: {}", v.error().text());
    } else {
      logf("[system] failed to count vec_chunks: {}", s.error().text());
      logf("[system] failed to count expected chunks: {}", s.error().text());
    }
    const std::int64_t vec_dim = deps.vecs.Dim();
    Json j;
    j["total_knowledge_bases"] = counts->knowledge_bases;
    j["total_articles"] = counts->articles;
    j["done_articles"] = counts->done_articles;
    j["total_chunks"] = counts->chunks;
    j["current_vec_dim"] = vec_dim;
    j["current_config_dim"] = config_dim;
    // Either reason is enough: 100 of 100 chunks with dimensions 768 and 1024 needs a rebuild,
    // though index_incomplete is false.
    j["needs_rebuild"] = actual < expected || config_dim != vec_dim;
    {
      // All four fields are read under one lock, so they describe the same moment of a running
      // rebuild.
      std::lock_guard lock(deps.rebuild.mu);
      j["rebuilding"] = deps.rebuild.in_progress;
      j["rebuild_current"] = deps.rebuild.current;
      j["rebuild_total"] = deps.rebuild.total;
      j["rebuild_message"] = deps.rebuild.message;
    }
    j["index_incomplete"] = actual < expected;
    j["expected_chunks"] = expected;
    j["actual_chunks"] = actual;
    // With nothing expected the division is avoided and the result is 0; 45 of 60 gives 75.
    j["completeness_percent"] = expected <= 0 ? 0.0 : static_cast<double>(actual) / static_cast<double>(expected) * 100;
    Ok(res, j);
  });
}

}  // namespace velmora::kb::api
