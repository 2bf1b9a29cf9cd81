/*
 * Runs the HTTP client against an in-process server and against listeners that never answer, and
 * checks the loader that brings in libcurl at run time. The server's routes send back what they
 * received, so a test can compare what went over the wire with what it put in the request.
 * Failures are told apart by the error's kind. The last tests need a process in which libcurl is
 * not yet loaded, so their bodies run in child processes that report through stderr and the exit
 * code.
 */
#include "velmora/common/http_client.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "support/silent_listener.hpp"
#include "support/test_server.hpp"
#include "velmora/common/curl_api.hpp"

using namespace velmora;

namespace {

class LocalServer {
 public:
  // Zero takes any free port. A given port is taken exactly or not at all: if it cannot be bound,
  // port becomes -1, which the caller has to check.
  explicit LocalServer(int on_port = 0) {
    s.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
      // Returns the received Authorization value, so the test sees what was really sent.
      res.set_header("X-Seen-Auth", req.get_header_value("Authorization"));
      res.set_content("hello", "text/plain");
    });
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_content(req.method + ":" + req.body, "text/plain");
    });
    s.Post("/form", [](const httplib::Request& req, httplib::Response& res) {
      auto f = req.get_file_value("file");
      // Joins name, file name, content type and data with bars, so an absent field shows as two
      // bars in a row.
      res.set_content(req.get_file_value("name").content + "|" + f.filename + "|" + f.content_type + "|" + f.content,
                      "text/plain");
    });
    s.Get("/stream", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        for (int i = 0; i < 5; ++i) {
          std::string piece = "p" + std::to_string(i);
          sink.write(piece.data(), piece.size());
        }
        sink.done();
        return true;
      });
    });
    // Sends one byte and then nothing for up to 100 × 50 ms = 5 s. The answer has thus begun, and
    // a client that gives up does so in the middle of the body.
    s.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        sink.write("x", 1);
        for (int i = 0; i < 100 && !stop_stall; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        sink.done();
        return true;
      });
    });
    // The client's port identifies the connection: two answers with the same port came over the
    // same one.
    s.Get("/peer", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.remote_port) + " " + req.get_header_value("Authorization"), "text/plain");
    });
    s.Get("/encoding", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Seen-Accept-Encoding", req.get_header_value("Accept-Encoding"));
      // A long run of one character compresses extremely well, so a server willing to compress
      // would do so if asked.
      res.set_content(std::string(200000, '{'), "application/json");
    });
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(100000, 'b'), "text/plain");
    });
    s.Get("/redirect-ftp",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("ftp://127.0.0.1/x"); });
    // Binding happens before the thread starts, so the port is known as soon as the constructor
    // returns.
    port = on_port ? (s.bind_to_port("127.0.0.1", on_port) ? on_port : -1) : s.bind_to_any_port("127.0.0.1");
    velmora::test::end_idle_connections_soon(s);
    t = std::thread([this] { s.listen_after_bind(); });
  }
  ~LocalServer() {
    // Set first, so that a running /stall handler leaves its loop within about 50 ms. Otherwise
    // the join could wait for the rest of its five seconds.
    stop_stall = true;
    s.stop();
    t.join();
  }
  std::string url(const std::string& p) const { return "http://127.0.0.1:" + std::to_string(port) + p; }

  httplib::Server s;
  int port = 0;
  std::thread t;
  std::atomic<bool> stop_stall{false};
};

}  // namespace

// A local service is not asked to compress: it would spend far longer on it
// than the bytes cost over loopback.
TEST(HttpClient, AsksLoopbackServicesForNoCompression) {
  LocalServer srv;
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    HttpRequest get;
    get.url = "http://" + host + ":" + std::to_string(srv.port) + "/encoding";
    auto r = http_request(get);
    ASSERT_TRUE(r) << host << ": " << r.error().message;
    // The server copies the request's header into this one, so an empty value means that no
    // encoding was asked for.
    EXPECT_EQ(r->header("x-seen-accept-encoding"), "") << host;
    EXPECT_EQ(r->header("content-encoding"), "") << host;
    EXPECT_EQ(r->body, std::string(200000, '{')) << host;
  }
}

TEST(HttpClient, MethodsBodiesAndHeaders) {
  LocalServer srv;
  HttpRequest get;
  get.url = srv.url("/hello");
  get.headers.emplace_back("Authorization", "raw-token");
  auto r = http_request(get);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  // The token arrives as given, with no scheme such as Bearer put before it.
  EXPECT_EQ(r->header("x-seen-auth"), "raw-token");

  HttpRequest post;
  post.method = "POST";
  post.url = srv.url("/echo");
  post.body = "{\"a\":1}";
  r = http_request(post);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "POST:{\"a\":1}");

  HttpRequest form;
  form.method = "POST";
  form.url = srv.url("/form");
  // The fields are part name, data, file name and content type. The data needs its length of 2
  // because it starts with a NUL.
  form.multipart = {{"name", "n1", "", ""}, {"file", std::string("\x00\x01", 2), "a.png", "image/png"}};
  r = http_request(form);
  ASSERT_TRUE(r);
  // The length counts the NUL: 3 for "n1|", 6 for "a.png|", 10 for "image/png|" and 2 data bytes
  // make 21.
  EXPECT_EQ(r->body, std::string("n1|a.png|image/png|\x00\x01", 21));

  // A part that names no content type carries none, whatever its file name;
  // field data is carried byte for byte.
  form.multipart = {{"name", "n\"2\r\nX: y", "", ""}, {"file", "GIF89a", "avatar.gif", ""}};
  r = http_request(form);
  ASSERT_TRUE(r);
  // The quote and the line break come back unchanged, so the data was neither escaped nor read as
  // a header of the part.
  EXPECT_EQ(r->body, "n\"2\r\nX: y|avatar.gif||GIF89a");
}

TEST(HttpClient, StreamingAndLimits) {
  LocalServer srv;
  std::string got;
  HttpRequest req;
  req.url = srv.url("/stream");
  req.on_body = [&](std::string_view piece) {
    got.append(piece);
    return true;
  };
  auto r = http_request(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(got, "p0p1p2p3p4");
  // Pieces handed to on_body are not collected a second time in the response's body.
  EXPECT_EQ(r->body, "");

  HttpRequest big;
  big.url = srv.url("/big");
  // The answer has 100000 bytes, so the limit must end the transfer with an error of its own, not
  // return a shortened body.
  big.max_body = 1000;
  auto b = http_request(big);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind, HttpError::Kind::TooLarge);

  HttpRequest sink_stop;
  sink_stop.url = srv.url("/stream");
  // Returning false ends the request as Aborted, even though the server was answering properly.
  sink_stop.on_body = [](std::string_view) { return false; };
  auto s = http_request(sink_stop);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, HttpError::Kind::Aborted);
}

TEST(HttpClient, CancelIdleAndTotalTimeouts) {
  LocalServer srv;
  {
    CancellationToken tok;
    HttpRequest req;
    req.url = srv.url("/stall");
    req.cancel = tok;
    // The thread has its own copy of the token, and copies share one state, so cancelling here
    // reaches the request. The delay gives the request time to reach the stalled body.
    std::thread canceller([tok] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      tok.cancel();
    });
    auto r = http_request(req);
    // Joined before any assertion: a failed ASSERT returns at once, and destroying a thread that
    // can still be joined ends the whole program.
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpError::Kind::Cancelled);
  }
  {
    HttpRequest req;
    req.url = srv.url("/stall");
    // Only silence counts here: after its first byte the server sends nothing for far longer than
    // 200 ms.
    req.idle_timeout = std::chrono::milliseconds(200);
    auto r = http_request(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpError::Kind::Timeout);
  }
  {
    HttpRequest req;
    req.url = srv.url("/stall");
    // The same stall, now ended by the limit on the whole request; both limits report Timeout.
    req.timeout = std::chrono::milliseconds(200);
    auto r = http_request(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpError::Kind::Timeout);
  }
}

TEST(HttpClient, IgnoresEnvironmentProxiesAndRefusesOtherSchemes) {
  LocalServer srv;
  // A proxy in the environment that does not exist: the request must not use it.
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  HttpRequest req;
  req.url = srv.url("/hello");
  // The variables are removed straight after this call and before the assertion, so a failure here
  // cannot leave them set for later tests.
  auto r = http_request(req);
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("ALL_PROXY");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "hello");

  HttpRequest file;
  file.url = "file:///etc/passwd";
  EXPECT_FALSE(http_request(file));

  HttpRequest redirect;
  redirect.url = srv.url("/redirect-ftp");
  // The limit on schemes has to hold for the target of a redirect too, not just for the first URL.
  redirect.follow_redirects = true;
  EXPECT_FALSE(http_request(redirect));

  HttpRequest refused;
  refused.url = "http://127.0.0.1:1/";
  auto e = http_request(refused);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, HttpError::Kind::Connect);
}

// Options that libcurl would not take as given fail the request before
// anything is sent: to the proxy, or straight to the target.
TEST(HttpClient, RefusedOptionsSendNothing) {
  // Both listeners count connections, so the test can show that a refused request reached neither
  // the proxy nor the target.
  velmora::test::SilentListener target, proxy;
  ASSERT_TRUE(target.ready() && proxy.ready());
  const std::string at = "127.0.0.1:" + std::to_string(proxy.port());
  // Each case spoils one thing in an otherwise usable request, so the refusal can be traced to
  // that option.
  struct Case {
    const char* why;
    std::function<void(HttpRequest&)> change;
  } cases[] = {
      {"CR in the proxy's password", [&](HttpRequest& r) { r.proxy = "http://u:p%0D@" + at; }},
      {"LF in the proxy's user name", [&](HttpRequest& r) { r.proxy = "socks5://u%0A:p@" + at; }},
      {"TAB in the proxy's password", [&](HttpRequest& r) { r.proxy = "socks5h://u:p%09@" + at; }},
      {"encoded NUL in the proxy's user name", [&](HttpRequest& r) { r.proxy = "http://u%00:p@" + at; }},
      {"NUL in the proxy address", [&](HttpRequest& r) { r.proxy = std::string("http://u:p\0x@", 13) + at; }},
      {"unreadable proxy address", [&](HttpRequest& r) { r.proxy = "http://[::1:80"; }},
      {"line break in a header", [](HttpRequest& r) { r.headers.emplace_back("X-A", "1\r\nX-Injected: 2"); }},
      {"NUL in a header", [](HttpRequest& r) { r.headers.emplace_back("X-A", std::string("1\0rest", 6)); }},
      {"line break in the method", [](HttpRequest& r) { r.method = "GET / HTTP/1.1\r\nX:"; }},
      {"NUL in the URL", [](HttpRequest& r) { r.url += std::string("\0/other", 7); }},
      {"line break in a part's type",
       [](HttpRequest& r) {
         r.multipart.push_back({"f", "d", "", "a\r\nX: 1"});
       }},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(target.port()) + "/x";
    // With this set, a request to a loopback target goes through its proxy, as the sound request
    // below shows. The proxy cases therefore do test the proxy's address.
    req.proxy_loopback = true;
    // Keeps a mistake short: a request that did go out would meet silence and end as Timeout, not
    // Refused.
    req.timeout = std::chrono::milliseconds(300);
    c.change(req);
    auto r = http_request(req);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().kind, HttpError::Kind::Refused) << c.why << ": " << r.error().message;
    // The message must not repeat the proxy's password.
    EXPECT_EQ(r.error().message.find("p%0D"), std::string::npos) << c.why;
  }
  // Checked once after the loop, so zero covers all the cases together.
  EXPECT_EQ(target.connections(), 0);
  EXPECT_EQ(proxy.connections(), 0);
  // The watch itself: a sound proxy address is used.
  HttpRequest sound;
  sound.url = "http://127.0.0.1:" + std::to_string(target.port()) + "/x";
  sound.proxy = "http://u:p@" + at;
  sound.proxy_loopback = true;
  sound.timeout = std::chrono::milliseconds(300);
  // The silent proxy never answers, so Timeout together with the proxy's count of 1 shows that the
  // request got that far.
  EXPECT_EQ(http_request(sound).error().kind, HttpError::Kind::Timeout);
  EXPECT_EQ(proxy.connections(), 1);
  EXPECT_EQ(target.connections(), 0);

  // Forms that must pass: no scheme, an empty password, an IPv6 host in brackets, and escapes for
  // printable characters (%40 is @, %25 is %), unlike the escaped control characters above.
  for (const char* ok :
       {"http://u:p@h:1", "socks5h://h:1080", "h:3128", "http://u:@[::1]:8080", "http://u%40x:p%25@h:1"})
    EXPECT_FALSE(proxy_address_fault(ok)) << ok;
}

TEST(HttpClient, LoopbackHostsAndEncoding) {
  for (const char* h : {"127.0.0.1", "127.9.9.9", "localhost", "::1", "[::1]"}) EXPECT_TRUE(is_loopback_host(h)) << h;
  for (const char* h : {"10.0.0.1", "example.org", "128.0.0.1", "localhost.evil"})
    EXPECT_FALSE(is_loopback_host(h)) << h;
  // A space becomes %20, not a plus sign, and the tilde stays as it is.
  EXPECT_EQ(url_encode("a+b/c=d e~"), "a%2Bb%2Fc%3Dd%20e~");
}

TEST(HttpClient, KeepsConnectionsToLoopbackServices) {
  int port = 0;
  {
    LocalServer srv;
    port = srv.port;
    // Returns "port token" as the server saw them. It uses EXPECT because ASSERT needs a function
    // that returns void; a failed request gives an empty string.
    auto peer = [&](const char* token) {
      HttpRequest req;
      req.url = srv.url("/peer");
      req.headers.emplace_back("Authorization", token);
      auto r = http_request(req);
      EXPECT_TRUE(r) << r.error().message;
      return r ? r->body : std::string();
    };
    std::string first = peer("token-a");
    std::string second = peer("token-b");
    // The same client port: the second request came over the first one's
    // connection, with its own header and nothing of the first request's.
    EXPECT_EQ(first.substr(0, first.find(' ')), second.substr(0, second.find(' ')));
    EXPECT_EQ(first.substr(first.find(' ') + 1), "token-a");
    EXPECT_EQ(second.substr(second.find(' ') + 1), "token-b");

    // A request with a timeout of its own still gets it on a kept connection.
    HttpRequest stall;
    stall.url = srv.url("/stall");
    stall.timeout = std::chrono::milliseconds(200);
    auto stalled = http_request(stall);
    // The error is read only if there is one; an unexpected answer gives an empty optional, which
    // fails the comparison without touching a missing error.
    EXPECT_EQ(stalled ? std::optional<HttpError::Kind>() : stalled.error().kind, HttpError::Kind::Timeout);
    // After the timeout the next request must still get an answer of its own, on whichever
    // connection.
    EXPECT_NE(peer("token-c"), "");
  }
  // The service restarted on the same port: the kept connection is dead and
  // the next request opens a new one.
  LocalServer again(port);
  // The first server was destroyed at the end of the block above, which freed its port. If it
  // could not be bound again, port is -1 and the rest would prove nothing.
  ASSERT_EQ(again.port, port);
  HttpRequest req;
  req.url = again.url("/hello");
  auto r = http_request(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "hello");
}

namespace {

bool curl_is_loaded() {
  // RTLD_NOLOAD returns a handle only if the library is already in the process, so asking does not
  // load it. A handle obtained this way still adds a reference, which dlclose gives back.
  void* lib = dlopen(curl_api::kDefaultLibrary, RTLD_LAZY | RTLD_NOLOAD);
  if (lib) dlclose(lib);
  return lib != nullptr;
}

}  // namespace

// The loader names the file and what failed; a library that loads resolves
// every function of the table.
TEST(CurlLibrary, LoadsTheSystemLibraryAndNamesWhatFailed) {
  auto real = curl_api::load(curl_api::kDefaultLibrary);
  ASSERT_TRUE(real) << real.error();
  EXPECT_NE(real->easy_setopt, nullptr);
  EXPECT_NE(real->free, nullptr);

  struct Case {
    std::string file;
    std::string message;
  };
  // The whole message is compared, since it must tell a file that cannot be opened from one that
  // opens but lacks a function.
  for (const Case& c : {
           Case{"/nonexistent/libcurl.so.4",
                "libcurl could not be loaded: /nonexistent/libcurl.so.4: cannot open shared object file: No such file "
                "or directory"},
           // A library that loads but is not libcurl.
           Case{"libm.so.6", "libcurl could not be loaded: libm.so.6 has no curl_global_init"},
       }) {
    auto got = curl_api::load(c.file);
    ASSERT_FALSE(got) << c.file;
    EXPECT_EQ(got.error(), c.message);
  }
}

// Each case runs in a fresh copy of the test program, which does not link
// libcurl: only the first request that needs it (or proxy check) loads it;
// a request straight to a loopback service never does.
TEST(CurlLibrary, TheFirstRequestLoadsIt) {
  // This style starts the test program anew for each child, where a plain fork would copy a
  // process that already has the server's thread and perhaps libcurl. The child runs the test
  // again up to its own statement, so it has its own LocalServer.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  LocalServer srv;
  // Looks in two ways: by the library's default name, and in the memory map, which would also show
  // a copy loaded from another path. The child leaves through _Exit, so no destructors run.
  EXPECT_EXIT(
      {
        HttpRequest get;
        get.url = srv.url("/hello");
        auto r = http_request(get);
        std::string maps;
        if (FILE* f = std::fopen("/proc/self/maps", "r")) {
          char buf[4096];
          for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) maps.append(buf, n);
          std::fclose(f);
        }
        std::fprintf(stderr, "loaded: %d, mapped: %d, body: %s\n", curl_is_loaded(),
                     maps.find("libcurl") != std::string::npos, r ? r->body.c_str() : r.error().message.c_str());
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "loaded: 0, mapped: 0, body: hello");
  // The check before the request shows that the request itself did the loading, not the start of
  // the program.
  EXPECT_EXIT(
      {
        bool before = curl_is_loaded();
        HttpRequest get;
        get.url = srv.url("/hello");
        get.follow_redirects = true;  // only libcurl follows redirects
        auto r = http_request(get);
        std::fprintf(stderr, "loaded before: %d, after: %d, body: %s\n", before, curl_is_loaded(),
                     r ? r->body.c_str() : r.error().message.c_str());
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "loaded before: 0, after: 1, body: hello");
  // Checking an address sends nothing, yet it loads the library too.
  EXPECT_EXIT(
      {
        bool before = curl_is_loaded();
        auto why = proxy_address_fault("http://proxy.example:3128");
        std::fprintf(stderr, "loaded before: %d, after: %d, fault: %s\n", before, curl_is_loaded(),
                     why ? why->c_str() : "none");
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "loaded before: 0, after: 1, fault: none");
}

// Without the library every request that needs it fails with the loader's
// reason, and so does the proxy check.
TEST(CurlLibrary, AMissingLibraryFailsEveryRequestClearly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  LocalServer srv;
  // The library's path is changed inside the child, so the other tests keep the real one. Asking
  // twice shows that a failed load is reported again and does not leave the second request in a
  // different state.
  EXPECT_EXIT(
      {
        curl_api::use_library("/nonexistent/libcurl.so.4");
        HttpRequest get;
        get.url = srv.url("/hello");
        get.follow_redirects = true;
        for (int i = 0; i < 2; ++i) {
          auto r = http_request(get);
          // Code 0 with kind Other marks a failure that came from no libcurl call.
          bool other = !r && r.error().kind == HttpError::Kind::Other && r.error().curl_code == 0;
          std::fprintf(stderr, "request %d: %s%s\n", i, r ? r->body.c_str() : r.error().message.c_str(),
                       other ? " (other, code 0)" : "");
        }
        auto why = proxy_address_fault("http://proxy.example:3128");
        std::fprintf(stderr, "proxy: %s\n", why ? why->c_str() : "none");
        std::_Exit(0);
      },
      testing::ExitedWithCode(0),
      "request 0: libcurl could not be loaded: /nonexistent/libcurl.so.4: cannot open shared object file: No such "
      "file or directory \\(other, code 0\\)\n"
      "request 1: libcurl could not be loaded: /nonexistent/libcurl.so.4: .* \\(other, code 0\\)\n"
      "proxy: libcurl could not be loaded: /nonexistent/libcurl.so.4: ");
}
