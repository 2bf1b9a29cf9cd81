#pragma once
// The answer envelope {code, msg, data} of every /api/v1 route (HTTP 200).
#include <httplib.h>

#include <string>

#include <nlohmann/json.hpp>

#include "internal/error.hpp"

namespace velmora::kb::api {

using Json = nlohmann::ordered_json;

inline constexpr const char* kMsgBadRequest = "参数错误";
inline constexpr const char* kMsgNotFound = "not found";
inline constexpr const char* kNoticeMasterKeyNotSet = "master key not set; call POST /api/v1/config/master-key first";
inline constexpr const char* kNoticeMasterKeyAlreadySet = "master key already set; ignored";

void Reply(httplib::Response& res, int code, const std::string& msg, const Json& data = nullptr);
void Ok(httplib::Response& res, const Json& data = nullptr);
void BadRequest(httplib::Response& res);
void NotFound(httplib::Response& res);
// {425, text, null}
void Notice(httplib::Response& res, const std::string& text);
// {500, error text, null}
void Failed(httplib::Response& res, const Error& err);
// A provider call's failure: the provider error's code and text when its
// classification gives a code other than 500, else like Failed.
void FailedTyped(httplib::Response& res, const Error& err);

// A page of a list: list is null when empty.
template <class T>
Json ListPage(std::int64_t total, const std::vector<T>& rows) {
  Json j;
  j["total"] = total;
  j["list"] = nullptr;
  if (!rows.empty()) {
    j["list"] = Json::array();
    for (const auto& r : rows) j["list"].push_back(Json(r));
  }
  return j;
}

// Serialises without throwing on invalid UTF-8 in stored text.
std::string Dump(const Json& j);

}  // namespace velmora::kb::api
