/*
 * Imports, reads and deletes articles together with their chunks and vectors. An import parses and
 * splits first, writes the article and chunk rows in one transaction, embeds with no transaction
 * open, then writes vectors and the final status in a second one. The status column ties these
 * steps together: a "failed" row does not count as a duplicate and is replaced by the next import
 * of its content. Chunk ids, kept in chunk order, link rows to vectors throughout. With a vector
 * store, row changes that involve vectors go through its Write so that both commit together;
 * without one, a plain transaction is used.
 */
#include "internal/knowledge/article.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "internal/db/query.hpp"
#include "internal/knowledge/tags.hpp"
#include "velmora/common/random.hpp"

namespace velmora::kb::knowledge {

// Keys appear in the order they are added here, since ordered_json keeps insertion order. Optional
// fields that are empty are left out instead of being sent as empty strings or null.
void to_json(nlohmann::ordered_json& j, const Article& a) {
  j = nlohmann::ordered_json{{"id", a.id},
                             {"knowledge_base_id", a.knowledge_base_id},
                             {"title", a.title},
                             {"content", a.content},
                             {"content_type", a.content_type},
                             {"word_count", a.word_count},
                             {"content_hash", a.content_hash},
                             {"status", a.status}};
  if (!a.feed_id.empty()) j["feed_id"] = a.feed_id;
  if (!a.source_url.empty()) j["source_url"] = a.source_url;
  if (!a.source_guid.empty()) j["source_guid"] = a.source_guid;
  if (a.published_at) j["published_at"] = format_rfc3339(*a.published_at);
  if (!a.tags.empty()) j["tags"] = a.tags;
  j["created_at"] = format_rfc3339(a.created_at);
  j["updated_at"] = format_rfc3339(a.updated_at);
}

void to_json(nlohmann::ordered_json& j, const ChunkRow& c) {
  j = nlohmann::ordered_json{{"id", c.id},
                             {"article_id", c.article_id},
                             {"content", c.content},
                             {"chunk_index", c.chunk_index},
                             {"token_count", c.token_count},
                             {"created_at", format_rfc3339(c.created_at)}};
}

namespace {

// The order is a contract with read_article, which reads by position: a column added in the middle
// shifts every index after it. COALESCE turns NULL into 0, an empty string or an empty list;
// published_at alone stays nullable.
constexpr const char* kArticleColumns =
    "id, knowledge_base_id, title, content, content_type, COALESCE(word_count, 0), COALESCE(content_hash, ''), "
    "status, COALESCE(feed_id, ''), COALESCE(source_url, ''), COALESCE(source_guid, ''), published_at, "
    "COALESCE(tags, '[]'), created_at, updated_at";

Article read_article(const db::Stmt& s) {
  Article a;
  a.id = s.text(0);
  a.knowledge_base_id = s.text(1);
  a.title = s.text(2);
  a.content = s.text(3);
  a.content_type = s.text(4);
  a.word_count = s.integer(5);
  a.content_hash = s.text(6);
  a.status = s.text(7);
  a.feed_id = s.text(8);
  a.source_url = s.text(9);
  a.source_guid = s.text(10);
  // A NULL leaves published_at unset, which to_json then omits.
  if (auto p = s.opt_text(11)) a.published_at = parse_time(*p);
  a.tags = parseArticleTags(s.text(12));
  a.created_at = parse_time(s.text(13));
  a.updated_at = parse_time(s.text(14));
  return a;
}

std::string first_text(const db::Stmt& s) { return s.text(0); }

// The counterpart of COALESCE(..., '') in kArticleColumns: an empty field is stored as no value
// and read back as empty.
std::optional<std::string> null_if_empty(const std::string& s) {
  return s.empty() ? std::nullopt : std::optional<std::string>(s);
}

ImportResult failure(Error e) { return ImportResult{std::nullopt, std::move(e)}; }

// An article of the base with this content; a failed one only when no other has it.
Result<std::optional<Article>> find_by_hash(db::Conn& c, const std::string& knowledge_base_id,
                                            const std::string& hash) {
  // The comparison yields 0 or 1 and sorts ascending, so with one "failed" and one "done" row the
  // "done" row (0) comes first. A failed result therefore proves that each match has failed.
  return db::first(c, "find by hash",
                   std::string("SELECT ") + kArticleColumns +
                       " FROM articles WHERE knowledge_base_id = ? AND content_hash = ? "
                       "ORDER BY status = 'failed' LIMIT 1",
                   db::Bind{knowledge_base_id, hash}, read_article);
}

// The chunk ids of an article, in chunk order.
Result<std::vector<std::string>> chunk_ids(db::Conn& c, const std::string& article_id) {
  // The order matters: storeVectors compares this list element by element with the ids from
  // insert_chunks.
  return db::all(c, {"query chunk ids", "query chunk ids", "scan chunk id"},
                 "SELECT id FROM article_chunks WHERE article_id = ? ORDER BY chunk_index", db::Bind{article_id},
                 first_text);
}

// Removes an article with its chunks and, through `w` when given, their vectors.
Result<std::int64_t> remove_article(db::Conn& c, vec::Writer* w, const std::string& id) {
  // The ids have to be read before the chunk rows go, because those rows are the link from the
  // article to its vectors. With a null `w` the vectors are not touched.
  if (w) {
    auto ids = chunk_ids(c, id);
    if (!ids) return fail(ids.error());
    if (auto r = w->Delete(*ids); !r) return fail(r.error().wrap("vec cleanup"));
  }
  if (auto r = db::exec(c, "delete chunks", "DELETE FROM article_chunks WHERE article_id = ?", db::Bind{id}); !r)
    return fail(r.error());
  // The result counts article rows only, so 0 means that the id was unknown; Delete relies on
  // this.
  return db::exec(c, "delete article", "DELETE FROM articles WHERE id = ?", db::Bind{id});
}

// Both timestamps are written from created_at; the article's own updated_at is not read. Import
// sets the two equal, so the row agrees with the article it returns.
Status insert_article_row(db::Conn& c, const Article& a) {
  std::string ts = format_db_time(a.created_at);
  std::optional<std::string> published;
  if (a.published_at) published = format_db_time(*a.published_at);
  auto r = db::exec(
      c, "insert article",
      "INSERT INTO articles (id, knowledge_base_id, title, content, content_type, word_count, content_hash, "
      "status, feed_id, source_url, source_guid, published_at, tags, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      db::Bind{a.id, a.knowledge_base_id, a.title, a.content, a.content_type, a.word_count, a.content_hash, a.status,
               null_if_empty(a.feed_id), null_if_empty(a.source_url), null_if_empty(a.source_guid), published,
               mustJSONTags(a.tags), ts, ts});
  if (!r) return fail(r.error());
  return {};
}

// The chunks of an article with one prepared statement and one creation
// time; their new ids in chunk order.
Result<std::vector<std::string>> insert_chunks(db::Conn& c, const std::string& article_id,
                                               const std::vector<document::Chunk>& chunks) {
  std::vector<std::string> ids;
  // An article without chunks needs no statement, and its id list is empty.
  if (chunks.empty()) return ids;
  std::string ts = format_db_time(Timestamp::now());
  auto st = c.prepare(
      "INSERT INTO article_chunks (id, article_id, content, chunk_index, token_count, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?)");
  if (!st) return fail(st.error().wrap("prepare chunk insert"));
  ids.reserve(chunks.size());
  for (const auto& ch : chunks) {
    // Ids are new on every import, so a list held by an earlier import cannot match the chunks of
    // a later one.
    ids.push_back("chk_" + uuid_v4());
    // The statement is reused, so it is reset before the next values; all six parameters are bound
    // again each round.
    st->reset();
    st->bind(1, ids.back())
        .bind(2, article_id)
        .bind(3, ch.content)
        .bind(4, ch.index)
        .bind(5, ch.token_count)
        .bind(6, ts);
    if (auto e = st->exec(); !e) return fail(e.error().wrap(fmt::format("insert chunk {}", ch.index)));
  }
  return ids;
}

}  // namespace

// The vectors of an article's chunks between their embedding and their
// write. One batch stays in memory; once there is a second, every batch goes
// to an unnamed file beside the database, so that an article of any length
// holds one batch of vectors at a time. Each vector keeps its own length:
// the write checks it as it would check vectors held in memory.
class PendingVectors {
 public:
  // A batch is the callee's to take from: its vectors are not read again.
  using BatchFn = std::function<velmora::kb::Status(size_t first, std::vector<embedding::Vector>&)>;

  // Only remembers the directory. No file is created until a second batch arrives.
  explicit PendingVectors(std::string spill_dir) : dir_(std::move(spill_dir)) {}
  // Vectors handed over as one batch.
  explicit PendingVectors(std::vector<embedding::Vector> held) : held_(std::move(held)), count_(held_.size()) {}
  // The object owns a descriptor; a copy would close it a second time.
  PendingVectors(const PendingVectors&) = delete;
  PendingVectors& operator=(const PendingVectors&) = delete;
  ~PendingVectors() {
    // The file has no name left, so closing the descriptor is also what gives its disk space back.
    if (fd_ >= 0) ::close(fd_);
  }

  size_t size() const { return count_; }

  velmora::kb::Status Add(std::vector<embedding::Vector> batch) {
    count_ += batch.size();
    // True for the first batch. With batches of 64, 64 and 10 vectors, the first stays in held_,
    // the second opens the file and writes both, and the third is appended, leaving three entries
    // in batches_.
    if (fd_ < 0 && batches_.empty() && held_.empty()) {
      held_ = std::move(batch);
      return {};
    }
    if (fd_ < 0) {
      if (auto r = open(); !r) return r;
      // The held batch goes first, so that the file keeps the order of the Add calls.
      if (auto r = spill(held_); !r) return r;
      // Emptied after the spill, because from now on ForEach reads only the file. clear() frees
      // the vectors, and shrink_to_fit asks for the outer array's memory back too.
      held_.clear();
      held_.shrink_to_fit();
    }
    return spill(batch);
  }

  // Calls fn with the vectors in order, one batch at a time; once.
  velmora::kb::Status ForEach(const BatchFn& fn) {
    // Without a file there is one call, even for zero vectors. It hands over held_ itself, which
    // fn may move from, so a second pass could find empty vectors.
    if (fd_ < 0) return fn(0, held_);
    std::string bytes;
    std::vector<embedding::Vector> vecs;
    size_t first = 0;
    off_t at = 0;
    for (const auto& [count, size] : batches_) {
      bytes.resize(size);
      if (auto r = read_at(at, bytes); !r) return r;
      at += static_cast<off_t>(size);
      // Builds fresh vectors for each batch, since fn may have taken the contents of the previous
      // ones.
      vecs.assign(count, {});
      size_t pos = 0;
      for (auto& v : vecs) {
        std::uint32_t n = 0;
        // Copied instead of read through a cast pointer, which would break the language's aliasing
        // rules.
        std::memcpy(&n, bytes.data() + pos, sizeof n);
        pos += sizeof n;
        v.resize(n);
        // An empty vector's data() may be null, and memcpy must not be given a null pointer even
        // for zero bytes.
        if (n) std::memcpy(v.data(), bytes.data() + pos, n * sizeof(float));
        pos += n * sizeof(float);
      }
      if (auto r = fn(first, vecs); !r) return r;
      // Position of the next batch within the whole sequence: batches of 64, 64 and 10 are passed
      // with first = 0, 64 and 128.
      first += count;
    }
    return {};
  }

 private:
  // Reads errno, so it has to be called right after the failed system call, before anything else
  // can change it.
  static velmora::kb::Status io_error() { return fail(Error(std::strerror(errno)).wrap("spill vectors")); }

  velmora::kb::Status open() {
    // O_TMPFILE takes the directory as its path. Any failure leads to the named file below, not
    // just a missing feature. For a database path without a directory, dir_ is empty and this open
    // fails; the fallback then creates its file in the current directory, where that database
    // lies.
    fd_ = ::open(dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ >= 0) return {};
    // A file system without unnamed files: a named one, unlinked at once.
    std::string name = (std::filesystem::path(dir_) / ".vectors.XXXXXX").string();
    // mkostemp writes the chosen name over the X's, so `name` has to be mutable and the unlink
    // below uses the result.
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) return io_error();
    ::unlink(name.c_str());
    return {};
  }

  // Each vector is written as a 32-bit length followed by its floats, in the machine's own byte
  // order, which is enough because this object alone reads it back. Two vectors of 3 floats take 2
  // * (4 + 12) = 32 bytes.
  velmora::kb::Status spill(const std::vector<embedding::Vector>& batch) {
    std::string bytes;
    size_t size = 0;
    for (const auto& v : batch) size += sizeof(std::uint32_t) + v.size() * sizeof(float);
    bytes.reserve(size);
    for (const auto& v : batch) {
      auto n = static_cast<std::uint32_t>(v.size());
      bytes.append(reinterpret_cast<const char*>(&n), sizeof n);
      bytes.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
    }
    // write may accept only part of the buffer or be interrupted by a signal, so the loop
    // continues from the bytes already written.
    for (size_t done = 0; done < bytes.size();) {
      ssize_t w = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return io_error();
      done += static_cast<size_t>(w);
    }
    // Recorded only once all bytes are written. ForEach finds each batch by adding up these sizes,
    // so list order and file order have to agree.
    batches_.emplace_back(batch.size(), bytes.size());
    return {};
  }

  velmora::kb::Status read_at(off_t at, std::string& bytes) const {
    for (size_t done = 0; done < bytes.size();) {
      // pread takes its own offset and leaves the file position alone, so reading does not depend
      // on where the last write ended.
      ssize_t r = ::pread(fd_, bytes.data() + done, bytes.size() - done, at + static_cast<off_t>(done));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return io_error();
      // End of file before the recorded size. errno says nothing about this case, hence the
      // separate error.
      if (r == 0) return fail(Error("short read").wrap("spill vectors"));
      done += static_cast<size_t>(r);
    }
    return {};
  }

  // There are two states: while fd_ is negative the vectors are in held_, and once it is open they
  // are in the file and described by batches_.
  std::string dir_;
  std::vector<embedding::Vector> held_;
  int fd_ = -1;
  std::vector<std::pair<size_t, size_t>> batches_;  // vectors and bytes of each spilled batch
  // Has to stay declared after held_: members are initialised in declaration order, and one
  // constructor computes this from held_.size().
  size_t count_ = 0;
};

// Errors before the rows are written return no article; a duplicate returns the stored one, and an
// embedding failure returns the new one marked "failed".
ImportResult ArticleRepo::Import(const CancellationToken& ctx, ImportInput in) {
  if (in.KnowledgeBaseID.empty()) return failure(Error("knowledge_base_id is required"));
  const CancellationToken& content_ctx = in.ContentCtx ? *in.ContentCtx : ctx;
  // A content the base already holds is answered before its parse and split,
  // whose results it would not use: only when they could fail by their token
  // alone, and while it has not stopped them, so that the answer is the one
  // they would lead to. The write transaction tests again.
  std::string hash;
  if (document::Parses(in.Content, in.ContentType)) {
    // Handed on to Parse below; it stays empty when Parses says no.
    hash = document::ContentHash(in.Content);
    auto found = findByHash(ctx, in.KnowledgeBaseID, hash);
    const bool stopped = content_ctx.is_cancelled() || content_ctx.deadline_passed();
    // A lookup error is ignored here, because insertArticle repeats the test inside its
    // transaction and reports its own errors. A failed match goes on too, so that it gets
    // replaced.
    if (found && *found && (*found)->status != kStatusFailed && !stopped)
      return ImportResult{std::move(**found), Error(ErrDuplicateContent)};
  }
  auto doc = document::Parse(in.Content, in.ContentType, in.Title, &content_ctx, hash);
  if (!doc) return failure(doc.error().wrap("parse"));
  // Swapping with an empty temporary releases the buffer, whereas clear() could keep its capacity.
  // The raw content must not be used after this.
  std::string().swap(in.Content);

  Article a;
  a.id = "art_" + uuid_v4();
  a.knowledge_base_id = in.KnowledgeBaseID;
  a.title = std::move(doc->title);
  a.content = std::move(doc->body);
  a.content_type = doc->content_type;
  a.word_count = doc->word_count;
  a.content_hash = doc->content_hash;
  a.feed_id = in.FeedID;
  a.source_url = in.SourceURL;
  a.source_guid = in.SourceGUID;
  a.published_at = in.PublishedAt;
  a.tags = normalizeTags(in.Tags);
  a.created_at = Timestamp::now();
  a.updated_at = a.created_at;

  // Splits the parsed body, not the raw input, so chunks match the content that is stored.
  auto split = document::Split(a.content, {in.ChunkSize, in.ChunkOverlap}, content_ctx);
  if (!split) return failure(split.error());
  auto& chunks = *split;
  // All three are needed: something to embed with, somewhere to store vectors, and at least one
  // chunk.
  const bool embeds = embedder_ && vecs_ && !chunks.empty();
  // Without vectors to wait for, the article is written "done" at once.
  a.status = embeds ? kStatusProcessing : kStatusDone;

  std::optional<Article> existing;
  auto ids = insertArticle(ctx, a, chunks, existing);
  if (!ids) return failure(ids.error());
  // Has to be tested before the ids are used: for a duplicate the call succeeds, but nothing was
  // inserted and the id list is empty.
  if (existing) return ImportResult{std::move(existing), Error(ErrDuplicateContent)};
  if (!embeds) return ImportResult{std::move(a), std::nullopt};

  // Called on the spot so that both steps share one failure path. The pending vectors live only
  // inside it, so a spill file is already closed when the failure is handled.
  auto embedded = [&]() -> velmora::kb::Status {
    PendingVectors vecs(std::filesystem::path(pool_->path()).parent_path().string());
    std::int64_t dim = 0;
    if (auto r = embedChunks(ctx, chunks, vecs, dim); !r) return r;
    return storeVectors(ctx, a.id, *ids, vecs, true, dim);
  }();
  if (!embedded) {
    // The clean-up uses a new token, since ctx is already cancelled. In the other case ctx is
    // still usable and the rows are kept.
    if (ctx.is_cancelled()) {
      // The client went away: nothing of the article stays.
      (void)Delete(CancellationToken(), a.id);
    } else {
      // Chunks stay; the article no longer blocks a re-import of its content.
      (void)setStatus(ctx, a.id, kStatusFailed);
    }
    // Set in both cases, even if the row has just been deleted. The clean-up results are dropped
    // so that the caller sees the embedding error.
    a.status = kStatusFailed;
    return ImportResult{std::move(a), embedded.error().wrap("embed")};
  }
  a.status = kStatusDone;
  return ImportResult{std::move(a), std::nullopt};
}

// The duplicate test, the article row and its chunks in one write
// transaction: of two imports of the same content one finds the other's row,
// and a failure (or a crash) leaves nothing of the article. Earlier imports
// of the same content that failed are replaced, vectors included.
Result<std::vector<std::string>> ArticleRepo::insertArticle(const CancellationToken& ctx, const Article& a,
                                                            const std::vector<document::Chunk>& chunks,
                                                            std::optional<Article>& existing) {
  auto s = pool_->acquire(ctx);
  if (!s) return fail(s.error().wrap("find by hash"));
  std::vector<std::string> ids;
  auto step = [&](db::Conn& c, vec::Writer* w) -> velmora::kb::Status {
    auto found = find_by_hash(c, a.knowledge_base_id, a.content_hash);
    if (!found) return fail(found.error());
    if (*found) {
      if ((*found)->status != kStatusFailed) {
        // Returns success without writing; the caller learns of the duplicate through `existing`
        // alone.
        existing = std::move(**found);
        return {};
      }
      // find_by_hash gave back one row, but several failed imports may have left copies; this
      // lists them all for removal.
      auto failed = db::all(
          c, "find by hash",
          "SELECT id FROM articles WHERE knowledge_base_id = ? AND content_hash = ? AND status = 'failed'",
          db::Bind{a.knowledge_base_id, a.content_hash}, first_text);
      if (!failed) return fail(failed.error());
      for (const auto& id : *failed)
        if (auto r = remove_article(c, w, id); !r) return fail(r.error().wrap("replace failed article"));
    }
    if (auto r = insert_article_row(c, a); !r) return r;
    auto chunk_ids = insert_chunks(c, a.id, chunks);
    if (!chunk_ids) return fail(chunk_ids.error());
    ids = std::move(*chunk_ids);
    return {};
  };
  const db::TxWords words{"find by hash", "commit chunks"};
  db::Conn& c = **s;
  // Both ways run the same step; the null writer tells remove_article that there are no vectors to
  // delete.
  velmora::kb::Status r = vecs_ ? vecs_->Write(
                                      c, [&](db::Conn& cc, vec::Writer& w) { return step(cc, &w); }, words)
                                : db::in_transaction(
                                      c, [&](db::Conn& cc) { return step(cc, nullptr); }, words);
  if (!r) return fail(r.error());
  return ids;
}

Result<std::optional<Article>> ArticleRepo::findByHash(const CancellationToken& ctx,
                                                       const std::string& knowledge_base_id, const std::string& hash) {
  auto s = pool_->acquire(ctx);
  if (!s) return fail(s.error().wrap("find by hash"));
  return find_by_hash(**s, knowledge_base_id, hash);
}

// One batch handed over whole, so nothing is spilled to a file. The dimension 0 skips the CheckDim
// call in storeVectors.
velmora::kb::Status ArticleRepo::StoreVectors(const CancellationToken& ctx, const std::string& article_id,
                                              const std::vector<std::string>& ids, std::vector<embedding::Vector> vecs,
                                              bool set_done) {
  PendingVectors held(std::move(vecs));
  return storeVectors(ctx, article_id, ids, held, set_done, 0);
}

// Requests of at most kEmbedBatchChunks chunks and kEmbedBatchBytes bytes;
// each chunk's text is released once its request is answered. `dim` is the
// length of the first vector.
velmora::kb::Status ArticleRepo::embedChunks(const CancellationToken& ctx, std::vector<document::Chunk>& chunks,
                                             PendingVectors& out, std::int64_t& dim) {
  std::vector<std::string> texts;
  for (size_t begin = 0; begin < chunks.size();) {
    // Tested from the second batch on; for the first, cancellation is left to EmbedBatch, which
    // gets the same token.
    if (begin > 0 && ctx.is_cancelled()) return fail(Error("context canceled").wrap("embed batch"));
    size_t end = begin, bytes = 0;
    // The limit is 1,048,576 bytes: of chunks with 600,000, 400,000 and 100,000 bytes the first
    // two go together (1,000,000), and the third would make 1,100,000, so it starts the next
    // request. The test end == begin admits a single oversized chunk; without it the loop would
    // never move past that chunk.
    while (end < chunks.size() && end - begin < kEmbedBatchChunks &&
           (end == begin || bytes + chunks[end].content.size() <= kEmbedBatchBytes))
      bytes += chunks[end++].content.size();
    texts.clear();
    // Moves the text out, so the chunks cannot be embedded again after this call.
    for (size_t i = begin; i < end; ++i) texts.push_back(std::move(chunks[i].content));
    auto v = embedder_->EmbedBatch(ctx, texts);
    if (!v) return fail(v.error().wrap("embed batch"));
    // Vectors are matched to chunk ids by position alone, so a missing one would shift all later
    // vectors to the wrong chunk.
    if (v->size() != texts.size()) return fail("ids and vecs length mismatch");
    // Taken before Add, which moves the vectors away.
    if (begin == 0 && !v->empty()) dim = static_cast<std::int64_t>((*v)[0].size());
    if (auto r = out.Add(std::move(*v)); !r) return r;
    begin = end;
  }
  return {};
}

// Vectors and the status "done" in one transaction, for the chunks that are
// still stored: an article deleted while it was embedded gets none. A
// dimension above 0 is checked against the table first, on the same
// connection.
velmora::kb::Status ArticleRepo::storeVectors(const CancellationToken& ctx, const std::string& article_id,
                                              const std::vector<std::string>& ids, PendingVectors& vecs, bool set_done,
                                              std::int64_t dim) {
  if (!vecs_) return fail("vector store not configured");
  if (ids.size() != vecs.size()) return fail("ids and vecs length mismatch");
  auto s = pool_->acquire(ctx);
  if (!s) return fail(s.error().wrap(dim > 0 ? "ensure vec dim" : "begin tx"));
  bool gone = false;
  auto r = vecs_->Write(**s,
                        [&](db::Conn& c, vec::Writer& w) -> velmora::kb::Status {
                          if (dim > 0)
                            if (auto d = vecs_->CheckDim(c, dim); !d) return fail(d.error().wrap("ensure vec dim"));
                          auto present = chunk_ids(c, article_id);
                          if (!present) return fail(present.error());
                          // The lists must be equal in content and order. For a deleted article
                          // the stored list is empty, so it differs from the ids of any article
                          // that had chunks.
                          if (*present != ids) {
                            // The flag carries the outcome out: the transaction body ends normally
                            // with nothing written, and the error is raised after it.
                            gone = true;
                            return {};
                          }
                          // `first` lines the batch up with its ids: a second batch of 10 vectors
                          // after one of 64 gets ids 64 to 73.
                          auto batch = [&](size_t first, std::vector<embedding::Vector>& v) {
                            return w.Upsert(std::span(ids).subspan(first, v.size()), std::span(v), first);
                          };
                          // ForEach works once only, so this transaction body cannot be repeated
                          // with the same vectors.
                          if (auto u = vecs.ForEach(batch); !u) return u;
                          if (!set_done) return {};
                          // Belongs to the same transaction as the vectors, so "done" never
                          // becomes visible before they do.
                          auto e = db::exec(c, "update status",
                                            "UPDATE articles SET status = ?, updated_at = ? WHERE id = ?",
                                            db::Bind{kStatusDone, format_db_time(Timestamp::now()), article_id});
                          if (!e) return fail(e.error());
                          return {};
                        },
                        {"begin tx", ""});
  if (!r) return r;
  if (gone) return fail(Error(ErrArticleNotFound).wrap("store vectors"));
  return {};
}

// An id that no longer exists changes no row and is not reported as an error.
velmora::kb::Status ArticleRepo::setStatus(const CancellationToken& ctx, const std::string& id, const char* status) {
  auto r = db::exec(pool_->acquire(ctx), "", "UPDATE articles SET status = ?, updated_at = ? WHERE id = ?",
                    db::Bind{status, format_db_time(Timestamp::now()), id});
  if (!r) return fail(r.error());
  return {};
}

Result<Article> ArticleRepo::Get(const CancellationToken& ctx, const std::string& id) {
  return db::one(pool_->acquire(ctx), "scan article",
                 std::string("SELECT ") + kArticleColumns + " FROM articles WHERE id = ?", db::Bind{id}, read_article,
                 ErrArticleNotFound);
}

Result<std::pair<std::vector<Article>, std::int64_t>> ArticleRepo::List(const CancellationToken& ctx,
                                                                        const std::string& knowledge_base_id,
                                                                        std::int64_t limit, std::int64_t offset) {
  return db::page(pool_->acquire(ctx), {"count articles", {"query articles", "query articles", "scan row"}},
                  "SELECT COUNT(*) FROM articles WHERE knowledge_base_id = ?",
                  std::string("SELECT ") + kArticleColumns +
                      " FROM articles WHERE knowledge_base_id = ? ORDER BY created_at DESC LIMIT ? OFFSET ?",
                  db::Bind{knowledge_base_id}, limit, offset, read_article);
}

// Within the class this name hides the type of the same name, which is why members spell it
// velmora::kb::Status.
Result<std::string> ArticleRepo::Status(const CancellationToken& ctx, const std::string& id) {
  return db::one(pool_->acquire(ctx), "", "SELECT status FROM articles WHERE id = ?", db::Bind{id}, first_text,
                 ErrArticleNotFound);
}

// Does not check that the article exists: an unknown id gives an empty list, not
// ErrArticleNotFound.
Result<std::vector<ChunkRow>> ArticleRepo::Chunks(const CancellationToken& ctx, const std::string& id) {
  return db::all(
      pool_->acquire(ctx), {"query chunks", "query chunks", "scan chunk"},
      "SELECT id, article_id, content, chunk_index, COALESCE(token_count, 0), created_at FROM article_chunks "
      "WHERE article_id = ? ORDER BY chunk_index ASC",
      db::Bind{id}, [](const db::Stmt& s) {
        // Filled by position, so the SELECT list has to follow the field order of ChunkRow.
        return ChunkRow{s.text(0), s.text(1), s.text(2), s.integer(3), s.integer(4), parse_time(s.text(5))};
      });
}

velmora::kb::Status ArticleRepo::Delete(const CancellationToken& ctx, const std::string& id) {
  auto s = pool_->acquire(ctx);
  if (!s) return fail(s.error().wrap("begin tx"));
  bool missing = false;
  auto body = [&](db::Conn& c, vec::Writer* w) -> velmora::kb::Status {
    auto n = remove_article(c, w, id);
    if (!n) return fail(n.error());
    // Only the last of the deletions shows whether the article existed, so the roll-back is asked
    // for by returning an error.
    if (*n == 0) {
      missing = true;
      return fail(ErrArticleNotFound);  // rolls back: nothing is deleted
    }
    return {};
  };
  const db::TxWords words{"begin tx", "commit"};
  auto r = vecs_ ? vecs_->Write(
                       **s, [&](db::Conn& c, vec::Writer& w) { return body(c, &w); }, words)
                 : db::in_transaction(
                       **s, [&](db::Conn& c) { return body(c, nullptr); }, words);
  // The flag, not the returned error, identifies this case, so callers get the plain sentinel
  // whatever the transaction made of it.
  if (!r && missing) return fail(ErrArticleNotFound);
  return r;
}

// Sends all texts in one request; the batch limits of embedChunks do not apply. A vector store is
// not needed.
Result<std::vector<embedding::Vector>> ArticleRepo::EmbedTexts(const CancellationToken& ctx,
                                                               const std::vector<std::string>& texts) {
  if (!embedder_) return fail("embedder not configured");
  return embedder_->EmbedBatch(ctx, texts);
}

Result<bool> ArticleRepo::ExistsBySource(const CancellationToken& ctx, const std::string& feed_id,
                                         const std::string& guid, const std::string& link) {
  // Without a feed, or with neither guid nor link, there is nothing to match and no query is made.
  if (feed_id.empty()) return false;
  std::vector<std::string> conds, args;
  // Each condition is added together with its argument, so placeholders and values stay in step.
  // With only a guid the group becomes (source_guid = ?).
  if (!guid.empty()) conds.push_back("source_guid = ?"), args.push_back(guid);
  if (!link.empty()) conds.push_back("source_url = ?"), args.push_back(link);
  if (conds.empty()) return false;
  // The parentheses are needed because AND binds tighter than OR: without them a matching link
  // from another feed, or from a failed import, would count. An article still "processing" does
  // count.
  std::string sql = "SELECT COUNT(*) FROM articles WHERE status <> 'failed' AND feed_id = ? AND (" + conds[0];
  if (conds.size() > 1) sql += " OR " + conds[1];
  sql += ")";
  auto n = db::count(pool_->acquire(ctx), "check article source", sql, db::Bind{feed_id, args});
  if (!n) return fail(n.error());
  return *n > 0;
}

}  // namespace velmora::kb::knowledge
