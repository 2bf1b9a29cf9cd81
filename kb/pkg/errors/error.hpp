#pragma once
// Failures of the knowledge-base service are values: a text that carries its
// context chain ("insert kb: <cause>") and, for the errors that handlers must
// recognise, the sentinel it started from or a typed cause, kept through
// every wrapping.
#include <string>
#include <string_view>
#include <utility>

#include "pkg/errors/failure.hpp"
#include "velmora/common/expected.hpp"

namespace velmora::kb {

struct Sentinel {
  std::string_view text;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(const Sentinel& s) : text_(s.text), sentinel_(&s) {}  // NOLINT: implicit by design

  const std::string& text() const { return text_; }
  bool is(const Sentinel& s) const { return sentinel_ == &s; }

  // "context: cause", keeping the sentinel and detail.
  Error wrap(std::string_view context) const {
    Error e = *this;
    e.text_ = std::string(context) + ": " + text_;
    return e;
  }

  // The typed cause, when the failure has one (see failure.hpp).
  Detail detail;
  template <class T>
  const T* detail_as() const {
    return std::get_if<T>(&detail);
  }

 private:
  std::string text_;
  const Sentinel* sentinel_ = nullptr;
};

template <class T>
using Result = velmora::expected<T, Error>;
using Status = Result<void>;

inline velmora::unexpected<Error> fail(std::string text) { return velmora::unexpected(Error(std::move(text))); }
inline velmora::unexpected<Error> fail(Error e) { return velmora::unexpected(std::move(e)); }
inline velmora::unexpected<Error> fail(const Sentinel& s) { return velmora::unexpected(Error(s)); }

}  // namespace velmora::kb
