/*
 * Turns the outcome of a handler into the JSON body sent to the client. The helpers all end in
 * Reply, which keeps the HTTP status at 200, so a caller has to read the code field to tell
 * success from failure.
 */
#include "internal/api/envelope.hpp"

#include "internal/llm/errors.hpp"

namespace velmora::kb::api {

std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

void Reply(httplib::Response& res, int code, const std::string& msg, const Json& data) {
  Json env;
  env["code"] = code;
  env["msg"] = msg;
  env["data"] = data;
  res.status = 200;
  res.set_content(Dump(env), "application/json; charset=utf-8");
}

void Ok(httplib::Response& res, const Json& data) { Reply(res, 200, "ok", data); }
void BadRequest(httplib::Response& res) { Reply(res, 400, kMsgBadRequest); }
void NotFound(httplib::Response& res) { Reply(res, 404, kMsgNotFound); }
void Notice(httplib::Response& res, const std::string& text) { Reply(res, 425, text); }
void Failed(httplib::Response& res, const Error& err) { Reply(res, 500, err.text()); }

void FailedTyped(httplib::Response& res, const Error& err) {
  llm::APIError a = llm::AsAPIError(err);
  // An error classified as 500 falls through to Failed, which sends the text of the original
  // error, not of the classified one.
  if (a.code != 500) return Reply(res, a.code, a.text());
  Failed(res, err);
}

}  // namespace velmora::kb::api
