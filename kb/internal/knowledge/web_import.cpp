/*
 * Imports one web page by chaining fetch, extraction and the article pipeline, with the caller's
 * title and content type laid over what was extracted. The first step that fails ends the import,
 * and its error becomes the result. One deadline, taken before the download, also covers the later
 * steps.
 */
#include "internal/knowledge/web_import.hpp"

#include "internal/knowledge/web_extract.hpp"
#include "velmora/common/utf8.hpp"

namespace velmora::kb::knowledge {

namespace {

ImportResult failed(Error e) {
  ImportResult r;
  r.error = std::move(e);
  return r;
}

}  // namespace

ImportResult HTTPImportRepo::ImportURL(const CancellationToken& ctx, const std::string& knowledge_base_id,
                                       const std::string& url, const std::string& title,
                                       const std::string& content_type, std::int64_t chunk_size,
                                       std::int64_t chunk_overlap) {
  if (knowledge_base_id.empty()) return failed(Error("knowledge_base_id is required"));
  // The fetcher's time limit bounds the whole import of a page: the download
  // and everything done with what came (extraction, parse, split, storage and
  // embedding).
  CancellationToken content_ctx = ctx.with_timeout(fetcher_.timeout());
  // The fetch gets the caller's own token, while content_ctx is already running: with a limit of
  // 30 s, a download of 12 s leaves 18 s for the rest.
  auto page = fetcher_.Fetch(ctx, url);
  if (!page) return failed(page.error());
  auto extracted = extract(*page, &content_ctx);
  if (!extracted) return failed(extracted.error());
  if (!title.empty()) extracted->Title = std::string(trim_unicode_space(title));
  if (!content_type.empty()) extracted->ContentType = content_type;
  // Stops a page without text before anything reaches the article pipeline.
  if (trim_unicode_space(extracted->RawContent).empty()) return failed(Error("empty article content"));
  ImportInput in;
  in.KnowledgeBaseID = knowledge_base_id;
  in.Title = std::move(extracted->Title);
  in.Content = std::move(extracted->RawContent);
  in.ContentType = std::move(extracted->ContentType);
  in.ChunkSize = chunk_size;
  in.ChunkOverlap = chunk_overlap;
  in.SourceURL = std::move(extracted->SourceURL);
  in.Tags = std::move(extracted->Tags);
  // The pipeline gets content_ctx, not ctx, so that storage and embedding stay under the same
  // deadline.
  return articles_.Import(content_ctx, std::move(in));
}

}  // namespace velmora::kb::knowledge
