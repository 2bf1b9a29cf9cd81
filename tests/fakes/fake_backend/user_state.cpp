// The user's side of the backend with state kept in memory, turned on by the
// script key "user_state" (an object; every member optional):
//   "user"       the signed-in user record answered after a log-in
//   "codes"      {"code": {"code": N, "msg": text}}: answers of /user/login
//                for those codes (any other code signs in)
//   "fail"       {"METHOD /path": {"code": N, "msg": text}}: scripted refusals
//   "delay_ms"   {"METHOD /path": N}: a pause before answering
// Served: /user/login, /user/logout, /user/info, /user/name, /user/avatar,
// /user/set, /webhook/config, /webhook/test (posts to the saved address),
// /imageHost/config, /imageHost/test, /home/dashboard, /home/overview,
// /sys/export (writes the data to the path through a temporary file and a
// rename) and /sys/import (refuses a file that is not an export, keeping the
// data).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "fake_backend.hpp"

namespace fake_backend {

namespace {

// Written into each export and compared on import, so a JSON file from elsewhere is refused.
constexpr const char* kExportMark = "velmora-fake-backend-export";

// One instance is shared by the handlers, which httplib runs on its worker threads. The methods
// take no lock themselves: dashboard() needs mu held by its caller, while pause() must run without
// it.
struct UserState {
  std::mutex mu;
  // Set once before the routes are registered and only read afterwards.
  json options;
  // Only /user/info looks at this flag; the other routes answer the same whether signed in or not.
  bool signed_in = false;
  json user;
  json webhook;     // null: none saved
  json image_host;  // null: none saved
  // The part that /sys/export writes and /sys/import replaces; user, webhook and image host are
  // left out of both.
  json data = {{"articles", 3}, {"accounts", 2}, {"published", 1}};

  // Null means that nothing is scripted for the route, and the caller then goes on to the real
  // handler.
  json refusal(const std::string& route) {
    auto fail = options.value("fail", json::object());
    return fail.contains(route) ? fail[route] : json();
  }
  void pause(const std::string& route) {
    auto delays = options.value("delay_ms", json::object());
    if (delays.contains(route)) std::this_thread::sleep_for(std::chrono::milliseconds(delays[route].get<int>()));
  }
  // Builds the counts from `data` at the time of the call, so an import shows up in the next
  // answer. The read, comment and like numbers are constants.
  json dashboard() const {
    return {
        {"article_data",
         {{"count", data["articles"]}, {"published", data["published"]}, {"new_week", 0}, {"pub_week", 0}}},
        {"account_data", {{"count", data["accounts"]}, {"logged", 1}, {"plat_count", 1}}},
        {"publish_data",
         {{"count", data["published"]}, {"success", data["published"]}, {"part_success", 0}, {"failed", 0}}},
        {"record_data", {{"read_num", 10}, {"comment_num", 2}, {"share_num", 1}, {"collect_num", 0}, {"like_num", 5}}}};
  }
};

void reply(httplib::Response& res, const json& body) { res.set_content(body.dump(), "application/json"); }
// The code goes into the JSON body only. The HTTP status is not set, so the client gets HTTP 200
// and has to read "code" to see the refusal.
void fail(httplib::Response& res, int code, const std::string& msg) { reply(res, {{"code", code}, {"msg", msg}}); }

}  // namespace

void install_user_state(FakeBackend& fb) {
  if (!fb.script.contains("user_state")) return;
  // The handlers capture this pointer by value, which keeps the state alive after this function
  // has returned.
  auto st = std::make_shared<UserState>();
  // A value that is not an object, such as true, still turns the routes on, with every option at
  // its default. The options are a copy, so later changes to the script have no effect here.
  st->options = fb.script["user_state"].is_object() ? fb.script["user_state"] : json::object();
  // A scripted "user" replaces this record as a whole; the two are not merged.
  st->user = st->options.value("user", json{{"id", 7},
                                            {"created_at", "2024-01-01 00:00:00"},
                                            {"updated_at", "2024-01-01 00:00:00"},
                                            {"name", "tester"},
                                            {"avatar", ""},
                                            {"open_id", "fake-open-id-0001"}});
  auto& server = fb.server;
  // Every route: scripted delay, then scripted refusal, then `serve`.
  auto route = [st, &server](const std::string& method, const std::string& path,
                             std::function<void(const httplib::Request&, httplib::Response&)> serve) {
    // The key has the form the script uses, for example "POST /user/login", and is built once at
    // registration.
    auto handler = [st, key = method + " " + path, serve](const httplib::Request& req, httplib::Response& res) {
      // Sleeps before any lock is taken, so a delayed route does not hold up requests to the
      // others.
      st->pause(key);
      json refusal;
      {
        // The lock must end with this block: `serve` locks the same mutex, which is not recursive,
        // and would deadlock if it were still held.
        std::lock_guard lock(st->mu);
        refusal = st->refusal(key);
      }
      // Returns before `serve`, so a refused request leaves the state unchanged.
      if (!refusal.is_null()) return reply(res, refusal);
      serve(req, res);
    };
    // Any method name other than "GET" is registered as POST.
    if (method == "GET") server.Get(path, handler);
    else server.Post(path, handler);
  };

  route("POST", "/user/login", [st](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    std::string code = body.is_object() ? body.value("code", "") : "";
    std::lock_guard lock(st->mu);
    auto codes = st->options.value("codes", json::object());
    // A scripted answer is sent as it stands, without envelope(), and leaves signed_in as it was.
    if (codes.contains(code)) return reply(res, codes[code]);
    st->signed_in = true;
    reply(res, envelope(st->user));
  });
  route("POST", "/user/logout", [st](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(st->mu);
    // The record itself stays, so a changed name or avatar is still there after the next log-in.
    st->signed_in = false;
    reply(res, envelope(nullptr));
  });
  route("GET", "/user/info", [st](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(st->mu);
    reply(res, envelope(st->signed_in ? st->user : json()));
  });
  route("POST", "/user/name", [st](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    std::lock_guard lock(st->mu);
    st->user["name"] = body.value("name", "");
    reply(res, envelope(nullptr));
  });
  route("POST", "/user/avatar", [st](const httplib::Request& req, httplib::Response& res) {
    if (!req.has_file("file")) return fail(res, 400, "缺少文件");
    std::lock_guard lock(st->mu);
    // Only the file name is used and the uploaded bytes are dropped: "me.png" gives
    // "/avatars/me.png".
    st->user["avatar"] = "/avatars/" + req.get_file_value("file").filename;
    reply(res, envelope(nullptr));
  });
  route("POST", "/user/set", [st](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    std::lock_guard lock(st->mu);
    // Stores the whole body under "set", replacing the former one, so /user/info returns it with
    // the user.
    st->user["set"] = body;
    reply(res, envelope(nullptr));
  });

  route("GET", "/webhook/config", [st](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(st->mu);
    reply(res, envelope(st->webhook));
  });
  route("POST", "/webhook/config", [st](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) return fail(res, 400, "参数错误");
    std::lock_guard lock(st->mu);
    // There is one webhook, so the id is fixed and overrides any id the client sent.
    body["id"] = 1;
    st->webhook = body;
    reply(res, envelope(st->webhook));
  });
  route("POST", "/webhook/test", [st](const httplib::Request&, httplib::Response& res) {
    std::string url;
    {
      // Held only while the address is copied out. The request below can take seconds, and other
      // routes must stay usable meanwhile, also for a receiver that calls back into this backend.
      std::lock_guard lock(st->mu);
      if (st->webhook.is_null()) return fail(res, 400, "未配置 Webhook");
      url = st->webhook.value("url", "");
    }
    // "http://host:port/path": one POST to the saved address.
    auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos) return fail(res, 400, "Webhook 地址无效");
    // Skips the three characters of "://". In the form above the scheme ends at 4, the search
    // starts at 7 and finds the slash at 16, so the origin is the first 16 characters and the path
    // is "/path".
    auto path_start = url.find('/', scheme_end + 3);
    // Without a slash path_start is npos; substr then yields the whole address, and the path
    // becomes "/".
    std::string origin = url.substr(0, path_start);
    std::string path = path_start == std::string::npos ? "/" : url.substr(path_start);
    httplib::Client client(origin);
    // Two seconds, for connecting only; waiting for the answer follows the library's own read
    // timeout.
    client.set_connection_timeout(2);
    auto r = client.Post(path, R"({"msg":"webhook test"})", "application/json");
    if (!r) return fail(res, 500, "Webhook 请求失败: " + httplib::to_string(r.error()));
    // httplib does not follow redirects by default, so a 3xx answer counts as a failure too.
    if (r->status < 200 || r->status > 299) return fail(res, 500, "Webhook 返回 HTTP " + std::to_string(r->status));
    reply(res, envelope(nullptr));
  });

  route("GET", "/imageHost/config", [st](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(st->mu);
    reply(res, envelope(st->image_host));
  });
  route("POST", "/imageHost/config", [st](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) return fail(res, 400, "参数错误");
    std::lock_guard lock(st->mu);
    // Kept as sent; unlike the webhook it gets no id.
    st->image_host = body;
    reply(res, envelope(body));
  });
  // Works from the request alone and ignores the saved configuration: provider "s3" gives an
  // address ending in "/s3/test.png".
  route("POST", "/imageHost/test", [](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    std::string provider = body.is_object() ? body.value("provider", "") : "";
    reply(res, envelope({{"url", "https://img.example/" + provider + "/test.png"}}));
  });

  route("GET", "/home/dashboard", [st](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(st->mu);
    reply(res, envelope(st->dashboard()));
  });
  route("GET", "/home/overview", [st](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(st->mu);
    json d = st->dashboard();
    // The chart's reads, 4 + 6, add up to the read_num of 10 in record_data; change them together.
    reply(res, envelope({{"record_data", d["record_data"]},
                         {"chart_data", json::array({{{"date", "2024-01-02"}, {"read_num", 4}},
                                                     {{"date", "2024-01-01"}, {"read_num", 6}}})}}));
  });

  route("POST", "/sys/export", [st](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    std::string path = body.is_object() ? body.value("path", "") : "";
    if (path.empty()) return fail(res, 400, "导出路径为空");
    // The temporary file lies beside the target, so the rename stays within one file system and an
    // existing export is replaced in one step.
    std::string tmp = path + ".tmp";
    {
      // The block also ends the life of `out`, which closes the file before it is renamed.
      std::lock_guard lock(st->mu);
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << json{{"mark", kExportMark}, {"data", st->data}}.dump();
      if (!out) return fail(res, 500, "写入导出文件失败");
    }
    std::error_code ec;
    // With an error_code the call reports failure instead of throwing, so the client gets a normal
    // refusal.
    std::filesystem::rename(tmp, path, ec);
    if (ec) return fail(res, 500, "写入导出文件失败: " + ec.message());
    // The totals are constants; 6 equals the sum of the starting data, 3 + 2 + 1.
    reply(res, envelope({{"file_path", path},
                         {"total_tables", 3},
                         {"processed_tables", 3},
                         {"total_records", 6},
                         {"processing_time", "1ms"},
                         {"errors", nullptr}}));
  });
  route("POST", "/sys/import", [st](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    std::string path = body.is_object() ? body.value("path", "") : "";
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(res, 400, "导入文件不存在");
    std::string text{std::istreambuf_iterator<char>(in), {}};
    json doc = json::parse(text, nullptr, false);
    // The order matters: value() throws on anything but an object, so the type is tested first,
    // and "data" is looked up only once it is known to exist.
    if (!doc.is_object() || doc.value("mark", "") != kExportMark || !doc.contains("data") || !doc["data"].is_object())
      return fail(res, 400, "导入文件无效");
    // Taken after all checks, so a refused file never touches the data.
    std::lock_guard lock(st->mu);
    st->data = doc["data"];
    reply(res, envelope({{"file_path", path},
                         {"total_tables", 3},
                         {"processed_tables", 3},
                         {"total_records", 6},
                         {"processing_time", "1ms"},
                         {"errors", json::array()}}));
  });
}

}  // namespace fake_backend
