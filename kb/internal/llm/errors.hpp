#pragma once
// Provider errors: every failure of a provider call is classified into a
// kind with a numeric code that the routes answer.
#include <memory>
#include <string>
#include <string_view>

#include "internal/error.hpp"
#include "velmora/common/http_client.hpp"

namespace velmora::kb::llm {

namespace kind {
inline constexpr std::string_view InvalidInput = "invalid_input";
inline constexpr std::string_view Auth = "auth";
inline constexpr std::string_view Quota = "quota";
inline constexpr std::string_view Forbidden = "forbidden";
inline constexpr std::string_view RateLimited = "rate_limited";
inline constexpr std::string_view ServerBusy = "server_busy";
inline constexpr std::string_view UpstreamTimeout = "upstream_to";
inline constexpr std::string_view Network = "network";
inline constexpr std::string_view Timeout = "timeout";
inline constexpr std::string_view Unknown = "unknown";
}  // namespace kind

// The code that answers carry for a kind (500 for an unknown kind).
int CodeOf(std::string_view kind);

template <class T>
Error WithDetail(std::string text, T detail) {
  Error e(std::move(text));
  e.detail = std::move(detail);
  return e;
}

APIError ClassifyHTTPStatus(int status, std::string message);
// Every error gives an APIError: the one it carries, else its classification.
APIError AsAPIError(const Error& err);
// The carried APIError (provider filled in when empty), else the
// classification under `provider`; returned as an Error carrying it.
Error WrapProviderError(std::string_view provider, const Error& err);

}  // namespace velmora::kb::llm
