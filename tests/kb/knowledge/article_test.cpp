/*
 * Checks article import, lookup, listing, deletion and crash recovery against a real SQLite
 * database, with a fake embedder in place of a provider. The fixture opens a database, sizes the
 * vector table and builds the repository on both, so each test starts with two knowledge bases and
 * no articles. Tests steer the embedder through its fields, then compare the answer of an import
 * with the rows left in the article, chunk and vector tables. An import commits its article and
 * chunks first, embeds them in bounded requests and stores the vectors last, and many tests fail,
 * cancel or intrude between those steps.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "internal/db/db.hpp"
#include "internal/db/migrate.hpp"
#include "internal/knowledge/article.hpp"
#include "internal/knowledge/recovery.hpp"
#include "support/temp_home.hpp"

namespace velmora::kb::knowledge {
namespace {

// Size of the vector table's column and the embedder's default answer; tests that need a mismatch
// answer with 3 components instead.
constexpr std::int64_t kDim = 4;

// Vectors of a chosen length (or each text's offline vector), or a failure;
// `during` runs inside the call, `then` sees the call's number (from 1) and
// may change its answer.
class FakeEmbedder final : public embedding::Embedder {
 public:
  Result<std::vector<embedding::Vector>> EmbedBatch(const CancellationToken&,
                                                    const std::vector<std::string>& texts) override {
    // Taken once at the start, so the number handed to `then` stays this call's own even when
    // several threads embed at once.
    int call = ++calls;
    {
      // Imports may run on several threads and share this embedder. The batch is recorded before
      // any failure, so refused requests are listed too.
      std::lock_guard lock(mu);
      batches.push_back(texts);
    }
    if (during) during();
    // A set failure wins over `then`, which is not called in that case.
    if (!failure.empty()) return fail(failure);
    std::vector<embedding::Vector> out;
    // Without by_text the value depends only on the position in the request: texts 0 to 3 get 0,
    // 0.25, 0.5 and 0.75, and text 4 gets 0 again. Such vectors cannot show a mix-up between
    // chunks; by_text can.
    for (size_t i = 0; i < texts.size(); ++i)
      out.push_back(by_text ? embedding::mockVector(texts[i], int(dim)) : embedding::Vector(dim, 0.25f * float(i % 4)));
    // Works on the finished answer in place, so it can resize or drop vectors; an error it returns
    // becomes the error of the whole call.
    if (then)
      if (auto r = then(call, out); !r) return fail(r.error());
    return out;
  }
  std::atomic<int> calls{0};
  size_t dim = kDim;
  bool by_text = false;
  std::string failure;
  std::function<void()> during;
  std::function<Status(int, std::vector<embedding::Vector>&)> then;
  std::mutex mu;
  std::vector<std::vector<std::string>> batches;  // the texts of every call
};

class Articles : public ::testing::Test {
 protected:
  // The order matters: the vector table must have its dimension before an import writes to it, and
  // the two bases must exist because an article with an unknown base is refused by the foreign
  // key.
  void SetUp() override {
    auto p = db::Open(home_.path() + "/kb.db");
    ASSERT_TRUE(p) << p.error().text();
    pool_ = *p;
    vecs_ = std::make_shared<vec::Repo>(pool_, kDim);
    ASSERT_TRUE(vecs_->RecreateTable(ctx_, kDim));
    repo_ = std::make_unique<ArticleRepo>(pool_, &emb_, vecs_);
    exec("INSERT INTO knowledge_bases (id, name) VALUES ('kb_a', 'A'), ('kb_b', 'B')");
  }

  // An ASSERT here leaves only this helper, not the test that called it; the failure is still
  // recorded.
  void exec(const std::string& sql) {
    auto c = pool_->acquire();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->exec(sql));
  }
  // Returns the first column of the first row, so it suits COUNT queries. It uses EXPECT because
  // the ASSERT macros need a function that returns void.
  std::int64_t count(const std::string& sql) {
    auto c = pool_->acquire();
    auto st = (*c)->prepare(sql);
    EXPECT_TRUE(st) << st.error().text();
    EXPECT_TRUE(st->step());
    return st->integer(0);
  }
  std::int64_t vectors() { return count("SELECT COUNT(*) FROM vec_chunks"); }
  std::int64_t chunks() { return count("SELECT COUNT(*) FROM article_chunks"); }
  std::int64_t articles() { return count("SELECT COUNT(*) FROM articles"); }

  // The small chunk size makes even a short text split into several chunks; tests change single
  // fields of the result afterwards.
  ImportInput text(const std::string& kb, const std::string& content) {
    ImportInput in;
    in.KnowledgeBaseID = kb;
    in.Content = content;
    in.ContentType = "text";
    in.ChunkSize = 20;
    in.ChunkOverlap = 5;
    return in;
  }
  // Numbered words keep the chunks distinct. The default 30 words make 200 bytes: ten of 6 bytes
  // and twenty of 7, spaces included.
  static std::string long_text(int words = 30) {
    std::string s;
    for (int i = 0; i < words; ++i) s += "word" + std::to_string(i) + " ";
    return s;
  }
  // Text of so many words that it splits into more than two embedding requests.
  static std::string batches_text() { return long_text(700); }
  // Reads a vector back as raw floats: 16 bytes in the column give 4 components. The bytes are
  // copied out because SQLite's blob pointer is valid only while the statement stays on its row.
  std::vector<float> stored_vector(const std::string& chunk_id) {
    auto c = pool_->acquire();
    auto st = (*c)->prepare("SELECT embedding FROM vec_chunks WHERE chunk_id = ?");
    EXPECT_TRUE(st);
    st->bind(1, chunk_id);
    auto row = st->step();
    // Two things can go wrong here: the step itself may fail, or it may succeed and find no row.
    EXPECT_TRUE(row && *row) << chunk_id;
    if (!row || !*row) return {};
    std::vector<float> v(size_t(sqlite3_column_bytes(st->raw(), 0)) / sizeof(float));
    std::memcpy(v.data(), sqlite3_column_blob(st->raw(), 0), v.size() * sizeof(float));
    return v;
  }

  test::TempHome home_;
  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<vec::Repo> vecs_;
  // The repository keeps a plain pointer to this embedder. Members are destroyed in reverse order,
  // so repo_ must stay declared after emb_ to be gone first.
  FakeEmbedder emb_;
  std::unique_ptr<ArticleRepo> repo_;
  CancellationToken ctx_;
};

TEST_F(Articles, ImportStoresChunksVectorsAndDone) {
  auto in = text("kb_a", long_text());
  // Tags are trimmed, then empty ones and repeats are dropped, with case kept apart: "  a" becomes
  // "a", the second "a" and "" go, and "B" and "b" both stay in their first order.
  in.Tags = {"  a", "a", "", "B", "b"};
  in.FeedID = "feed_1";
  in.SourceURL = "https://e.org/x";
  auto r = repo_->Import(ctx_, in);
  ASSERT_TRUE(r.ok()) << r.error->text();
  const Article& a = *r.article;
  EXPECT_EQ(a.status, "done");
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
  // id is this 4-byte prefix and 36 more characters, 40 in all.
  EXPECT_EQ(a.id.rfind("art_", 0), 0u);
  EXPECT_EQ(a.id.size(), 40u);
  EXPECT_EQ(a.tags, (std::vector<std::string>{"a", "B", "b"}));
  EXPECT_EQ(emb_.calls, 1);  // one request for all chunks

  auto rows = repo_->Chunks(ctx_, a.id);
  ASSERT_TRUE(rows);
  // More than one chunk is needed, or the single request checked above and the index order below
  // would prove nothing.
  ASSERT_GT(rows->size(), 1u);
  for (size_t i = 0; i < rows->size(); ++i) EXPECT_EQ((*rows)[i].chunk_index, std::int64_t(i));
  EXPECT_EQ(vectors(), std::int64_t(rows->size()));
  // Looks at the stored form: tags are compact JSON text in their cleaned order, and a GUID that
  // was not given is NULL, not an empty string.
  EXPECT_EQ(count("SELECT COUNT(*) FROM articles WHERE tags = '[\"a\",\"B\",\"b\"]' AND source_guid IS NULL"), 1);

  auto got = repo_->Get(ctx_, a.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, "done");
  EXPECT_EQ(got->source_url, "https://e.org/x");
  // Optional fields without a value are left out of the JSON altogether instead of appearing as
  // null or "".
  nlohmann::ordered_json j = *got;
  EXPECT_FALSE(j.contains("source_guid"));
  EXPECT_FALSE(j.contains("published_at"));
  EXPECT_EQ(j["tags"].size(), 3u);
}

TEST_F(Articles, DuplicateContentIsRefusedWithinOneBaseOnly) {
  auto first = repo_->Import(ctx_, text("kb_a", "same words here"));
  ASSERT_TRUE(first.ok());
  struct Case {
    std::string kb, title, type;
    bool duplicate;
  } cases[] = {
      {"kb_a", "", "text", true},
      {"kb_a", "another title", "text", true},
      {"kb_a", "", "markdown", true},  // the hash is over the raw content
      {"kb_b", "", "text", false},
  };
  for (const auto& c : cases) {
    // Taken anew for each case, since the last one does store an article.
    std::int64_t before = articles(), before_chunks = chunks();
    int calls = emb_.calls;
    auto in = text(c.kb, "same words here");
    in.Title = c.title;
    in.ContentType = c.type;
    auto r = repo_->Import(ctx_, in);
    if (c.duplicate) {
      // A duplicate answers with both an error and an article, the stored one, so callers can
      // point to it.
      ASSERT_TRUE(r.error && r.error->is(ErrDuplicateContent)) << c.kb << c.type;
      EXPECT_EQ(r.article->id, first.article->id);
      EXPECT_EQ(articles(), before);
      EXPECT_EQ(chunks(), before_chunks);
      // The refusal comes before any embedding, so a duplicate costs no request to the provider.
      EXPECT_EQ(emb_.calls, calls);
    } else {
      EXPECT_TRUE(r.ok());
    }
  }
}

// A stored content is answered before the parse; the answer stays the one
// the parse and split would lead to, stopped tokens and bad types included.
TEST_F(Articles, ImportOfAStoredContentAnswersAsItsParseWould) {
  auto first = repo_->Import(ctx_, text("kb_a", "same words here"));
  ASSERT_TRUE(first.ok());
  CancellationToken cancelled;
  cancelled.cancel();
  // A timeout of zero and a short sleep make sure the deadline has passed before the first import
  // looks at it.
  CancellationToken expired = ctx_.with_timeout(std::chrono::milliseconds(0));
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The expected text names the stage that would notice the problem: html reads its token while
  // parsing, text and markdown only when splitting, and an unsupported type fails in the parse
  // even though the content is stored. Stopping either the call's token or ContentCtx is enough.
  struct Case {
    std::string type;
    CancellationToken ctx;
    std::optional<CancellationToken> content_ctx;
    std::string want;  // empty: the duplicate, with the stored article
  } cases[] = {
      {"text", ctx_, std::nullopt, ""},
      {"", ctx_, std::nullopt, ""},
      {"markdown", ctx_, std::nullopt, ""},
      {"html", ctx_, std::nullopt, ""},
      {"pdf", ctx_, std::nullopt, "parse: unsupported content_type: pdf"},
      {"text", cancelled, std::nullopt, "split: context canceled"},
      {"markdown", cancelled, std::nullopt, "split: context canceled"},
      {"html", cancelled, std::nullopt, "parse: parse html: context canceled"},
      {"text", ctx_, expired, "split: context deadline exceeded"},
      {"html", ctx_, expired, "parse: parse html: context deadline exceeded"},
      {"html", ctx_, cancelled, "parse: parse html: context canceled"},
  };
  for (const auto& c : cases) {
    auto in = text("kb_a", "same words here");
    in.ContentType = c.type;
    in.ContentCtx = c.content_ctx;
    auto r = repo_->Import(c.ctx, in);
    ASSERT_TRUE(r.error) << c.type << " " << c.want;
    if (c.want.empty()) {
      EXPECT_TRUE(r.error->is(ErrDuplicateContent)) << c.type << ": " << r.error->text();
      ASSERT_TRUE(r.article);
      EXPECT_EQ(r.article->id, first.article->id);
      EXPECT_EQ(r.article->content, "same words here");
    } else {
      EXPECT_EQ(r.error->text(), c.want) << c.type;
      EXPECT_FALSE(r.article) << c.type << " " << c.want;
    }
  }
  EXPECT_EQ(articles(), 1);
  EXPECT_EQ(emb_.calls, 1);
}

TEST_F(Articles, ConcurrentImportsOfOneContentStoreOne) {
  // Counted from several threads, hence atomic. Any other error raises neither counter, so the
  // sums 1 and 5 also show that no thread failed in another way, such as on a busy database.
  std::atomic<int> dup{0}, ok{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 6; ++i)
    ts.emplace_back([&] {
      auto r = repo_->Import(ctx_, text("kb_a", "raced content"));
      if (r.ok()) ++ok;
      else if (r.error->is(ErrDuplicateContent)) ++dup;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(dup, 5);
  EXPECT_EQ(articles(), 1);
}

// Blank text trims to an empty body. With no chunks there is nothing to embed, so the article
// skips the provider and still ends as "done", with a fallback title.
TEST_F(Articles, EmptyBodyGoesStraightToDone) {
  auto r = repo_->Import(ctx_, text("kb_a", "   \n\t "));
  ASSERT_TRUE(r.ok()) << r.error->text();
  EXPECT_EQ(r.article->title, "untitled");
  EXPECT_EQ(r.article->content, "");
  EXPECT_EQ(r.article->status, "done");
  EXPECT_EQ(emb_.calls, 0);
  auto rows = repo_->Chunks(ctx_, r.article->id);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

TEST_F(Articles, FailuresBeforeTheInsertStoreNothing) {
  // Each prefix names the step that refuses: the input check, the insert or the parse.
  struct Case {
    ImportInput in;
    std::string want_prefix;
  } cases[] = {
      {text("", "x"), "knowledge_base_id is required"},
      {text("kb_missing", "x"), "insert article: "},  // the foreign key
      {[this] {
         // A lambda called on the spot, because the helper offers no parameter for the content
         // type.
         auto i = text("kb_a", "x");
         i.ContentType = "pdf";
         return i;
       }(),
       "parse: "},
  };
  for (const auto& c : cases) {
    auto r = repo_->Import(ctx_, c.in);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->text().rfind(c.want_prefix, 0), 0u) << r.error->text();
    // No article comes with these errors, unlike an embedding failure, where the row is already
    // committed.
    EXPECT_FALSE(r.article);
  }
  EXPECT_EQ(articles(), 0);
}

// The two cases fail in different places: in the provider's call, and on vectors of 3 components
// meeting a table of 4.
TEST_F(Articles, EmbeddingFailureMarksFailedAndTheContentReimports) {
  struct Case {
    std::string failure;
    size_t dim;
    std::string want;
  } cases[] = {
      {"provider down", kDim, "embed: embed batch: provider down"},
      {"", 3, "embed: ensure vec dim: "},  // a refusal of the dimension
  };
  for (const auto& c : cases) {
    emb_.failure = c.failure;
    emb_.dim = c.dim;
    auto in = text("kb_a", long_text());
    in.FeedID = "feed_1";
    in.SourceGUID = "guid-1";
    auto r = repo_->Import(ctx_, in);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->text().rfind(c.want, 0), 0u) << r.error->text();
    // The article and its chunks were committed before the embedding began, so the error arrives
    // together with the row now marked "failed".
    ASSERT_TRUE(r.article);
    EXPECT_EQ(r.article->status, "failed");
    EXPECT_EQ(repo_->Status(ctx_, r.article->id).value(), "failed");
    EXPECT_GT(chunks(), 0);  // kept
    EXPECT_EQ(vectors(), 0);
    // Feeds see the item as not imported, so the next fetch tries again.
    EXPECT_FALSE(repo_->ExistsBySource(ctx_, "feed_1", "guid-1", "").value());

    // Once the provider answers, the same content replaces the failed article.
    emb_.failure.clear();
    emb_.dim = kDim;
    auto again = repo_->Import(ctx_, in);
    ASSERT_TRUE(again.ok()) << again.error->text();
    // The new import takes the failed article's place: one row remains, the old id is gone, and
    // the chunk total equals the new article's own, so no old chunks linger.
    EXPECT_EQ(articles(), 1);
    EXPECT_FALSE(repo_->Get(ctx_, r.article->id));
    auto rows = repo_->Chunks(ctx_, again.article->id);
    EXPECT_EQ(chunks(), std::int64_t(rows->size()));
    EXPECT_EQ(vectors(), std::int64_t(rows->size()));
    EXPECT_TRUE(repo_->ExistsBySource(ctx_, "feed_1", "guid-1", "").value());
    // Clears the way for the next case, which imports the same content and would otherwise be
    // refused as a duplicate.
    ASSERT_TRUE(repo_->Delete(ctx_, again.article->id));
  }
}

TEST_F(Articles, ImportOverManyRequestsStoresEveryChunkAndVectorInOrder) {
  struct Case {
    const char* what;
    std::string content;
    std::int64_t chunk_size, overlap;
  } cases[] = {
      {"more chunks than one request holds", batches_text(), 20, 5},
      {"chunks whose bytes fill a request first", std::string(3u << 20, 'w'), 400000, 1000},
      {"chunks each larger than a request's bytes", long_text(300000), 1200000, 100},
  };
  // A set of names, so the order in which the directory is read does not matter.
  auto listing = [this] {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(home_.path())) names.insert(e.path().filename());
    return names;
  };
  const auto before = listing();
  // Ties every vector to its text, so a vector stored under the wrong chunk shows up in the
  // comparison below.
  emb_.by_text = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only this case's requests may be counted against its chunks.
    emb_.batches.clear();
    auto in = text("kb_a", c.content);
    in.ChunkSize = c.chunk_size;
    in.ChunkOverlap = c.overlap;
    auto r = repo_->Import(ctx_, in);
    ASSERT_TRUE(r.ok()) << r.error->text();
    EXPECT_EQ(r.article->status, "done");
    EXPECT_EQ(repo_->Status(ctx_, r.article->id).value(), "done");

    // The chunks of a split of the body, each with its own text's vector.
    auto want = document::Split(r.article->content, {c.chunk_size, c.overlap});
    auto rows = repo_->Chunks(ctx_, r.article->id);
    ASSERT_TRUE(rows);
    // Fatal, because the loop below indexes both lists with the same i.
    ASSERT_EQ(rows->size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ((*rows)[i].chunk_index, std::int64_t(i));
      EXPECT_EQ((*rows)[i].content, want[i].content) << i;
      EXPECT_EQ(stored_vector((*rows)[i].id), embedding::mockVector(want[i].content, kDim)) << i;
    }

    // Several bounded requests that together sent every chunk once, in order.
    ASSERT_GT(emb_.batches.size(), 1u);
    // Runs on across all batches, so it checks order, gaps and repeats between requests as well as
    // inside one.
    size_t next = 0;
    for (const auto& batch : emb_.batches) {
      size_t bytes = 0;
      for (const auto& t : batch) {
        ASSERT_LT(next, want.size());
        EXPECT_EQ(t, want[next++].content);
        bytes += t.size();
      }
      EXPECT_LE(batch.size(), kEmbedBatchChunks);
      // The byte limit gives way only for a chunk that is larger than the limit by itself; such a
      // chunk travels alone.
      EXPECT_TRUE(batch.size() == 1 || bytes <= kEmbedBatchBytes) << bytes;
    }
    // The loop above would not notice chunks missing at the end; this does.
    EXPECT_EQ(next, want.size());
    ASSERT_TRUE(repo_->Delete(ctx_, r.article->id));
  }
  // The vectors waited in unnamed files: nothing is left beside the database.
  EXPECT_EQ(listing(), before);
}

TEST_F(Articles, FailureInALaterRequestStoresNoVectors) {
  // Positions in the errors count over the whole article, not the request. With 64 chunks in a
  // request, the first vector of request 2 is 64, and the second of request 3 is 2 * 64 + 1 = 129.
  struct Case {
    const char* what;
    int call;  // the request that goes wrong
    std::function<Status(std::vector<embedding::Vector>&)> spoil;
    std::string want;
  } cases[] = {
      {"the provider fails", 2, [](auto&) -> Status { return fail("provider down"); },
       "embed: embed batch: provider down"},
      {"a vector of another dimension", 2,
       [](auto& v) -> Status {
         v[0].resize(3);
         return {};
       },
       "embed: vec[64] dim 3 != repo dim 4"},
      {"a component that is not a number", 3,
       [](auto& v) -> Status {
         v[1][2] = std::nanf("");
         return {};
       },
       "embed: serialize vec[129]: component 2 is not a finite number"},
      {"a vector missing", 3,
       [](auto& v) -> Status {
         v.pop_back();
         return {};
       },
       "embed: ids and vecs length mismatch"},
  };
  // Gives the vector table something to lose, so a clean-up that removed too much would be seen.
  ASSERT_TRUE(repo_->Import(ctx_, text("kb_b", "an article already stored")).ok());
  const std::int64_t kept = vectors();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // `then` compares call numbers, so the count must start again for each case and leave out the
    // import above.
    emb_.calls = 0;
    // The lambda refers to the loop's current case and is replaced on each round before the next
    // import.
    emb_.then = [&](int call, std::vector<embedding::Vector>& v) -> Status {
      return call == c.call ? c.spoil(v) : Status{};
    };
    auto in = text("kb_a", batches_text());
    in.FeedID = "feed_1";
    in.SourceGUID = "guid-1";
    auto r = repo_->Import(ctx_, in);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->text(), c.want);
    // At least, not exactly: further requests may have gone out before the bad vector was noticed.
    EXPECT_GE(emb_.calls, c.call);
    ASSERT_TRUE(r.article);
    EXPECT_EQ(r.article->status, "failed");
    EXPECT_EQ(repo_->Status(ctx_, r.article->id).value(), "failed");
    // More chunks than one request holds are still there, so the failure really came after a first
    // full request, and only the vectors were held back.
    EXPECT_GT(count("SELECT COUNT(*) FROM article_chunks WHERE article_id = '" + r.article->id + "'"), 64);
    EXPECT_EQ(vectors(), kept);  // the other article's alone
    EXPECT_FALSE(repo_->ExistsBySource(ctx_, "feed_1", "guid-1", "").value());
  }
}

TEST_F(Articles, ClientGoneBetweenRequestsLeavesNothing) {
  CancellationToken ctx;
  // Cancels inside the first request, which still answers normally; the import has to notice the
  // stopped token itself before sending the next.
  emb_.during = [&] { ctx.cancel(); };
  auto r = repo_->Import(ctx, text("kb_a", batches_text()));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "embed: embed batch: context canceled");
  EXPECT_EQ(emb_.calls, 1);  // no request after the client left
  // A cancelled import removes its article and chunks, where a provider's failure would keep them
  // as "failed".
  EXPECT_EQ(articles(), 0);
  EXPECT_EQ(chunks(), 0);
  EXPECT_EQ(vectors(), 0);
}

TEST_F(Articles, DeleteRemovesRowsAndVectorsTogether) {
  auto a = repo_->Import(ctx_, text("kb_a", long_text()));
  auto b = repo_->Import(ctx_, text("kb_a", "another article"));
  ASSERT_TRUE(a.ok() && b.ok());
  auto gone = repo_->Delete(ctx_, "art_nothing");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(ErrArticleNotFound));
  // Taken while both articles are stored. The second is a single chunk, so exactly one chunk and
  // one vector must outlive the delete.
  std::int64_t before = vectors();
  ASSERT_TRUE(repo_->Delete(ctx_, a.article->id));
  EXPECT_EQ(articles(), 1);
  EXPECT_EQ(chunks(), 1);
  EXPECT_EQ(vectors(), 1);
  EXPECT_LT(vectors(), before);
  EXPECT_TRUE(repo_->Get(ctx_, a.article->id).error().is(ErrArticleNotFound));
  EXPECT_TRUE(repo_->Status(ctx_, a.article->id).error().is(ErrArticleNotFound));
}

TEST_F(Articles, ArticleDeletedWhileEmbeddingLeavesNoVectors) {
  // Runs during the embedding, when the article is committed but has no vectors yet. It is the
  // only article, so LIMIT 1 finds it, and Delete works while this lambda still holds its own
  // connection.
  emb_.during = [this] {
    auto c = pool_->acquire();
    auto st = (*c)->prepare("SELECT id FROM articles LIMIT 1");
    ASSERT_TRUE(st && st->step());
    ASSERT_TRUE(repo_->Delete(ctx_, st->text(0)));
  };
  auto r = repo_->Import(ctx_, text("kb_a", long_text()));
  ASSERT_TRUE(r.error);
  // The import must fail instead of writing vectors for chunks that are gone, which would leave
  // vectors no article owns.
  EXPECT_EQ(r.error->text().rfind("embed: ", 0), 0u) << r.error->text();
  EXPECT_EQ(articles(), 0);
  EXPECT_EQ(chunks(), 0);
  EXPECT_EQ(vectors(), 0);
}

// Between the article's commit and its vectors' the write lock is free:
// another connection writes during every embedding request (it would wait
// out the busy timeout and fail otherwise) and reads the article as
// "processing".
TEST_F(Articles, OtherWritersGoOnWhileAnImportEmbeds) {
  // Collects one status per request, as a second connection sees it.
  std::vector<std::string> seen;
  int written = 0;
  emb_.during = [&] {
    auto c = pool_->acquire();
    ASSERT_TRUE(c);
    auto st = (*c)->prepare("SELECT status FROM articles WHERE knowledge_base_id = 'kb_a'");
    ASSERT_TRUE(st);
    while (st->step().value_or(false)) seen.push_back(st->text(0));
    // The running number gives each base its own id, and the rows can be counted afterwards by
    // their kb_w prefix.
    auto w = (*c)->exec("INSERT INTO knowledge_bases (id, name) VALUES ('kb_w" + std::to_string(written) + "', 'W')");
    ASSERT_TRUE(w) << w.error().text();
    ++written;
  };
  auto r = repo_->Import(ctx_, text("kb_a", batches_text()));
  ASSERT_TRUE(r.ok()) << r.error->text();
  // With fewer requests the test would say little about the time between them.
  EXPECT_GT(written, 2);
  EXPECT_EQ(written, emb_.calls);
  EXPECT_EQ(seen, std::vector<std::string>(size_t(written), "processing"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_bases WHERE id LIKE 'kb_w%'"), written);
  EXPECT_EQ(repo_->Status(ctx_, r.article->id).value(), "done");
}

TEST_F(Articles, ListPagesNewestFirst) {
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i)
    ids.push_back(repo_->Import(ctx_, text("kb_a", "article " + std::to_string(i))).article->id);
  ASSERT_TRUE(repo_->Import(ctx_, text("kb_b", "elsewhere")).ok());
  // A limit of 0 means the default page of 10. The total beside the page counts the whole base,
  // 12, and leaves out the article in kb_b.
  auto page = repo_->List(ctx_, "kb_a", 0, 0);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->second, 12);
  ASSERT_EQ(page->first.size(), 10u);
  EXPECT_EQ(page->first[0].id, ids[11]);
  // Limit 5 from offset 10 leaves two of the twelve, the oldest ones, so the last entry is the
  // first import.
  auto last = repo_->List(ctx_, "kb_a", 5, 10);
  ASSERT_EQ(last->first.size(), 2u);
  EXPECT_EQ(last->first[1].id, ids[0]);
  auto none = repo_->List(ctx_, "kb_none", 10, 0);
  EXPECT_EQ(none->second, 0);
  EXPECT_TRUE(none->first.empty());
  // The largest limit and offset together must give an empty page, not an error from an
  // overflowing sum.
  auto huge = repo_->List(ctx_, "kb_a", std::numeric_limits<std::int64_t>::max(),
                          std::numeric_limits<std::int64_t>::max());
  ASSERT_TRUE(huge) << huge.error().text();
  EXPECT_TRUE(huge->first.empty());
}

TEST_F(Articles, ExistsBySourceByFeedItemOrLink) {
  auto in = text("kb_a", "from a feed");
  in.FeedID = "feed_1";
  in.SourceGUID = "g1";
  in.SourceURL = "https://e.org/1";
  ASSERT_TRUE(repo_->Import(ctx_, in).ok());
  // Within one feed either key is enough: a matching link counts even when the GUID differs.
  // Another feed's items do not match, and neither does an empty feed or a pair of empty keys.
  struct Case {
    std::string feed, guid, link;
    bool want;
  } cases[] = {{"feed_1", "g1", "", true},
               {"feed_1", "", "https://e.org/1", true},
               {"feed_1", "other", "https://e.org/1", true},
               {"feed_1", "g2", "https://e.org/2", false},
               {"feed_2", "g1", "", false},
               {"", "g1", "https://e.org/1", false},
               {"feed_1", "", "", false}};
  for (const auto& c : cases) {
    auto r = repo_->ExistsBySource(ctx_, c.feed, c.guid, c.link);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want) << c.feed << "/" << c.guid << "/" << c.link;
  }
  pool_->close();  // neither feed nor key: false without a query
  EXPECT_FALSE(repo_->ExistsBySource(ctx_, "", "g1", "").value());
  EXPECT_FALSE(repo_->ExistsBySource(ctx_, "feed_1", "", "").value());
}

TEST_F(Articles, WithoutEmbedderOrStoreArticlesAreDoneWithoutVectors) {
  // Both pointers may be null: import then stores article and chunks and goes straight to "done",
  // and delete works without a vector store. Only a direct request for embeddings is an error.
  ArticleRepo bare(pool_, nullptr, nullptr);
  auto r = bare.Import(ctx_, text("kb_a", long_text()));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.article->status, "done");
  EXPECT_EQ(vectors(), 0);
  EXPECT_EQ(bare.EmbedTexts(ctx_, {"x"}).error().text(), "embedder not configured");
  ASSERT_TRUE(bare.Delete(ctx_, r.article->id));
  EXPECT_EQ(chunks(), 0);
}

TEST_F(Articles, InterruptedImportsFailOnlyWhenNoOtherInstanceRuns) {
  // Written by SQL because an import that returns does not leave "processing" behind. The "done"
  // row shows that recovery touches interrupted imports only.
  exec(
      "INSERT INTO articles (id, knowledge_base_id, title, content, status, content_hash) VALUES "
      "('art_p', 'kb_a', 't', 'c', 'processing', 'h'), ('art_d', 'kb_a', 't', 'c', 'done', 'h2')");
  const std::string lock = home_.path() + "/kb.lock";
  {
    // Another instance holds its share of the lock: its imports are its own.
    int other = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
    // flock ties a lock to the open file description, not the process, so this separate open
    // conflicts like a second instance would. Closing it gives the share up.
    ASSERT_EQ(::flock(other, LOCK_SH), 0);
    auto n = RecoverInterruptedImports(*pool_, lock);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, 0);
    ::close(other);
  }
  EXPECT_EQ(repo_->Status(ctx_, "art_p").value(), "processing");
  // (This process now holds a share of `lock` itself; a lock file that no
  // live instance holds stands for "the others have ended".)
  auto n = RecoverInterruptedImports(*pool_, home_.path() + "/alone.lock");
  ASSERT_TRUE(n);
  // The result is the number of articles changed, here art_p alone.
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(repo_->Status(ctx_, "art_p").value(), "failed");
  EXPECT_EQ(repo_->Status(ctx_, "art_d").value(), "done");
}

// A database made before the index on (base, content hash): opening it adds
// the index, keeps its articles, and an import still finds their contents,
// a stored one as a duplicate and a failed one to replace.
TEST(ArticleHashIndex, MigratedDatabaseKeepsArticlesAndFindsDuplicates) {
  test::TempHome home;
  const std::string path = home.path() + "/kb.db";
  CancellationToken ctx;
  auto text = [](const std::string& kb, const std::string& content) {
    ImportInput in;
    in.KnowledgeBaseID = kb;
    in.Content = content;
    in.ContentType = "text";
    return in;
  };
  std::string done_id, failed_id;
  {
    // db::Open would bring the schema up to date, so the old database is built by hand: first the
    // vector extension, then a bare pool, then the chosen migrations.
    ASSERT_TRUE(db::register_vec_extension());
    auto pool = std::make_shared<db::Pool>(path, db::Pool::Limits{});
    // Names compare as text: one starting with "009" sorts before "010", while "010" followed by
    // anything sorts after it and is left out.
    std::vector<db::EmbeddedFile> before;
    for (const auto& f : db::embedded_migrations())
      if (f.name < std::string_view("010")) before.push_back(f);
    ASSERT_TRUE(db::applyMigrations(*pool, before));
    auto c = pool->acquire();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->exec("INSERT INTO knowledge_bases (id, name) VALUES ('kb_a', 'A'), ('kb_b', 'B')"));
    ArticleRepo repo(pool, nullptr, nullptr);
    auto done = repo.Import(ctx, text("kb_a", "kept words"));
    auto failed = repo.Import(ctx, text("kb_b", "failed words"));
    ASSERT_TRUE(done.ok() && failed.ok());
    done_id = done.article->id;
    failed_id = failed.article->id;
    // Set directly, since a repository without an embedder has no embedding step that could fail.
    ASSERT_TRUE((*c)->exec("UPDATE articles SET status = 'failed' WHERE id = '" + failed_id + "'"));
    // Proves the index is absent at this point, so finding it later can only be the work of
    // db::Open.
    auto index = (*c)->prepare("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_articles_kb_hash'");
    ASSERT_TRUE(index && index->step());
    EXPECT_EQ(index->integer(0), 0);
  }
  // The first pool and its repository ended with the block above; this opens the same file anew
  // and runs the remaining migrations.
  auto pool = db::Open(path);
  ASSERT_TRUE(pool) << pool.error().text();
  {
    auto c = (*pool)->acquire();
    ASSERT_TRUE(c);
    // The ordering puts 0 before 1, so an article that is not failed comes ahead of a failed one
    // with the same content. Column 3 of a plan row holds its readable description.
    auto plan = (*c)->prepare(
        "EXPLAIN QUERY PLAN SELECT id FROM articles WHERE knowledge_base_id = 'kb_a' AND content_hash = 'h' "
        "ORDER BY status = 'failed' LIMIT 1");
    ASSERT_TRUE(plan && plan->step());
    EXPECT_NE(plan->text(3).find("USING INDEX idx_articles_kb_hash"), std::string::npos) << plan->text(3);
    auto n = (*c)->prepare("SELECT COUNT(*) FROM articles");
    ASSERT_TRUE(n && n->step());
    EXPECT_EQ(n->integer(0), 2);
  }
  // Again without embedder and vector store, so what follows depends only on finding contents by
  // hash.
  ArticleRepo repo(*pool, nullptr, nullptr);
  auto again = repo.Import(ctx, text("kb_a", "kept words"));
  ASSERT_TRUE(again.error && again.error->is(ErrDuplicateContent));
  EXPECT_EQ(again.article->id, done_id);
  auto replaced = repo.Import(ctx, text("kb_b", "failed words"));
  ASSERT_TRUE(replaced.ok());
  // The failed article is replaced under a new id, not revived, and its old id is no longer found;
  // the finished article in the other base keeps its status.
  EXPECT_NE(replaced.article->id, failed_id);
  EXPECT_TRUE(repo.Status(ctx, failed_id).error().is(ErrArticleNotFound));
  EXPECT_EQ(repo.Status(ctx, done_id).value(), "done");
}

}  // namespace
}  // namespace velmora::kb::knowledge
