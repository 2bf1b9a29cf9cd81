#pragma once
// The body of an article import, read into the import's input. The usual
// body (a flat object of plain keys, strings without \u escapes, short
// integers, literals) is read by one direct scan; any other body goes through
// the Binder, which also gives every refusal. A body the scan takes reads as
// the Binder reads it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/knowledge/article.hpp"

namespace velmora::kb::api {

// The keys of an import body; a key that is absent or null stays empty.
struct ImportFields {
  std::optional<std::string> title, content, content_type;
  std::optional<std::int64_t> chunk_size, chunk_overlap;
};

// The fields of `body` when the scan can read it and the Binder would take
// it; nullopt when the Binder is to decide.
std::optional<ImportFields> ScanImportBody(std::string_view body);

// Reads `body` into `in` through the Binder; false when it refuses the body
// or a key has the wrong type.
bool BindImportBody(const std::string& body, knowledge::ImportInput& in);

// Reads `body` into `in` as BindImportBody does, by the scan when it can.
bool ReadImportBody(const std::string& body, knowledge::ImportInput& in);

}  // namespace velmora::kb::api
