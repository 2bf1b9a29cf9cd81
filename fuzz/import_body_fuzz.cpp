// The scan of import bodies on arbitrary bytes: every body it takes is one
// the Binder takes, and the import reads the same fields either way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/api/import_body.hpp"

using namespace velmora::kb;

namespace {

bool same(const knowledge::ImportInput& a, const knowledge::ImportInput& b) {
  return a.Title == b.Title && a.Content == b.Content && a.ContentType == b.ContentType && a.ChunkSize == b.ChunkSize &&
         a.ChunkOverlap == b.ChunkOverlap;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  knowledge::ImportInput bound, read;
  bool bound_ok = api::BindImportBody(body, bound);
  bool scanned = api::ScanImportBody(body).has_value();
  bool read_ok = api::ReadImportBody(body, read);
  if (scanned && !bound_ok) std::abort();
  if (read_ok != bound_ok || (read_ok && !same(read, bound))) std::abort();
  return 0;
}
