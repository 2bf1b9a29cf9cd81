#pragma once
// The typed causes that an Error may carry beside its text: how a provider
// call failed (read by the classification of provider errors), the
// classified provider error itself, and a vector of the wrong length.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "velmora/common/http_client.hpp"

namespace velmora::kb {

class Error;

namespace llm {

// The call's context ended it before an answer came.
struct ContextFailure {
  bool deadline = false;  // deadline exceeded; otherwise cancelled
};
// No answer: the transport failed.
struct TransportFailure {
  std::string op;   // "Post", "Get"
  std::string url;  // without user information
  std::string cause;
  bool timeout = false;
  HttpError::Kind http_kind = HttpError::Kind::Other;
};
// A non-success answer whose body did not carry the provider's error object.
struct StatusFailure {
  int status = 0;
  std::string status_text;  // "500 Internal Server Error"
  std::string reason;       // why the error object was not readable
  std::string body;
};
// A non-success answer carrying the provider's error object.
struct ProviderFailure {
  int status = 0;
  std::string message;
};

// A provider error classified into a kind with the code that answers carry.
struct APIError {
  std::string kind = "unknown";
  int code = 500;
  int http = 0;
  std::string provider;
  std::string message;
  std::shared_ptr<const Error> cause;  // the error as received

  // "[provider/kind] message", or "[kind] message" without a provider.
  std::string text() const;
  Error ToError() const;
};

}  // namespace llm

namespace embedding {
// A vector whose length differs from the configured dimension.
struct DimMismatch {
  std::size_t got = 0;
  std::int64_t want = 0;
};
}  // namespace embedding

using Detail = std::variant<std::monostate, llm::ContextFailure, llm::TransportFailure, llm::StatusFailure,
                            llm::ProviderFailure, llm::APIError, embedding::DimMismatch>;

}  // namespace velmora::kb
