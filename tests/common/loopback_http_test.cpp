// Requests to loopback services against a peer whose every byte the test
// writes: framing, interim answers, broken and stalled peers, cancellation
// and kept connections.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/ports.hpp"
#include "support/scripted_peer.hpp"
#include "velmora/common/http_client.hpp"

using namespace velmora;
using velmora::test::ScriptedPeer;
using End = ScriptedPeer::End;
using namespace std::chrono_literals;

namespace {

const char* kind_name(HttpError::Kind k) {
  switch (k) {
    case HttpError::Kind::Cancelled: return "Cancelled";
    case HttpError::Kind::Timeout: return "Timeout";
    case HttpError::Kind::Connect: return "Connect";
    case HttpError::Kind::Resolve: return "Resolve";
    case HttpError::Kind::TooLarge: return "TooLarge";
    case HttpError::Kind::Aborted: return "Aborted";
    case HttpError::Kind::Protocol: return "Protocol";
    case HttpError::Kind::Refused: return "Refused";
    case HttpError::Kind::Other: return "Other";
  }
  // Reached only for a value outside the kinds listed above.
  return "?";
}

// What a request gave, in one line: "200 OK [body]" or "Kind (code) message".
std::string outcome(const expected<HttpResponse, HttpError>& r) {
  // The blanks are fixed, so an empty reason shows as two in a row: a bare 204 gives "204  []".
  if (r) return std::to_string(r->status) + " " + r->reason + " [" + r->body + "]";
  return std::string(kind_name(r.error().kind)) + " (" + std::to_string(r.error().curl_code) + ") " + r.error().message;
}

HttpRequest get(const ScriptedPeer& peer, const std::string& path = "/x") {
  HttpRequest req;
  req.url = peer.url(path);
  // Keeps a hung request from blocking the run. Tests that measure another limit set this back to
  // 0ms first.
  req.timeout = 5s;
  return req;
}

}  // namespace

// Each answer as a peer may frame it, and each way a peer may break one:
// the request gives what libcurl gives for the same bytes (each case runs
// through both).
TEST(LoopbackAnswers, FramingAndBrokenAnswers) {
  struct Case {
    const char* what;
    ScriptedPeer::Answer answer;
    std::string expect;
    // Comes last with a default so that only the HEAD row has to name a method.
    const char* method = "GET";
  };
  // One line of 204800 bytes, used as a chunk extension, a header value and a reason phrase. Only
  // the extension is accepted; the other two end with code 27.
  const std::string big_line(200 * 1024, 'h');
  std::string many_lines;
  // The opposite of big_line: no line is longer than 97 bytes, but the 4000 of them add up to
  // 386890 bytes. This reaches a limit on the whole head, which ends with code 56 and not 27.
  for (int i = 0; i < 4000; ++i) many_lines += "X-Filler-" + std::to_string(i) + ": " + std::string(80, 'f') + "\r\n";
  // The expected texts record behaviour, including some that looks odd. Chunked framing wins over
  // a Content-Length of 99. A head cut off by the close still counts as "200 OK []", whereas a cut
  // status line is an empty reply (52). With two blanks before the status, the number is read as
  // 200 and also stays in the reason, hence "200 200 OK []". A lower-case status line loses its
  // reason. Change a row only if both paths give the new text.
  const Case cases[] = {
      {"content length", {{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}}, "200 OK [hello]"},
      {"chunked with extensions and trailers",
       {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nX-T: 1\r\n\r\n"}},
       "200 OK [abcde]"},
      {"chunked beside a content length",
       {{"HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n"}},
       "200 OK [ab]"},
      {"delimited by close", {{"HTTP/1.1 200 OK\r\n\r\nto the end"}, End::Close}, "200 OK [to the end]"},
      {"HTTP/1.0 delimited by close", {{"HTTP/1.0 200 OK\r\n\r\nold"}, End::Close}, "200 OK [old]"},
      {"bare line feeds", {{"HTTP/1.1 200 OK\nContent-Length: 2\n\nlf"}}, "200 OK [lf]"},
      {"interim answers first",
       {{"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 102 Processing\r\nX-A: 1\r\n\r\n",
         "HTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\nc"}},
       "201 Created [c]"},
      {"no reason phrase", {{"HTTP/1.1 204\r\n\r\n"}}, "204  []"},
      {"a 304 with a length", {{"HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n"}}, "304 Not Modified []"},
      {"a head line without a colon",
       {{"HTTP/1.1 200 OK\r\nnocolon\r\nContent-Length: 1\r\n\r\nz"}},
       "Other (8) Weird server reply"},
      {"nothing at all", {{}, End::Close}, "Other (52) Server returned nothing (no headers, no data)"},
      {"cut in the status line",
       {{"HTTP/1.1 20"}, End::Close},
       "Other (52) Server returned nothing (no headers, no data)"},
      {"cut in the head", {{"HTTP/1.1 200 OK\r\nContent-Le"}, End::Close}, "200 OK []"},
      {"cut in a content length body",
       {{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel"}, End::Close},
       "Other (18) Transferred a partial file"},
      {"cut in a chunk",
       {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhe"}, End::Close},
       "Other (18) Transferred a partial file"},
      {"cut before the last chunk",
       {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhe\r\n"}, End::Close},
       "Other (18) Transferred a partial file"},
      {"cut in the trailers",
       {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: 1\r\n"}, End::Close},
       "Other (18) Transferred a partial file"},
      {"reset in the body",
       {{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel"}, End::Reset},
       "Other (56) Failure when receiving data from the peer"},
      {"reset before the head", {{}, End::Reset}, "Other (56) Failure when receiving data from the peer"},
      {"not HTTP", {{"SSH-2.0-OpenSSH\r\n\r\n"}, End::Close}, "Protocol (1) Unsupported protocol"},
      {"a status that is not a number",
       {{"HTTP/1.1 abc OK\r\nContent-Length: 0\r\n\r\n"}},
       "Protocol (1) Unsupported protocol"},
      {"an unknown version", {{"HTTP/3.5 200 OK\r\nContent-Length: 0\r\n\r\n"}}, "Protocol (1) Unsupported protocol"},
      {"HTTP/2 on a plain connection", {{"HTTP/2 200\r\nContent-Length: 0\r\n\r\n"}}, "200  []"},
      {"a length that does not parse",
       {{"HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nxyz"}, End::Close},
       "Other (8) Weird server reply"},
      {"a negative length",
       {{"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nxyz"}, End::Close},
       "Other (8) Weird server reply"},
      {"a length past 64 bits",
       {{"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nxyz"}, End::Close},
       "200 OK [xyz]"},
      {"two lengths that disagree",
       {{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabcde"}},
       "200 OK [abcde]"},
      {"a length with trailing junk", {{"HTTP/1.1 200 OK\r\nContent-Length: 3x\r\n\r\nabc"}}, "200 OK [abc]"},
      {"bytes past the length", {{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabcdef"}}, "200 OK [ab]"},
      {"a chunk size that is not hex",
       {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n"}},
       "Other (56) Failure when receiving data from the peer"},
      {"a giant chunk size",
       {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffffffff\r\nab\r\n"}},
       "Other (56) Failure when receiving data from the peer"},
      {"a chunk without its line end",
       {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabX\r\n0\r\n\r\n"}},
       "Other (56) Failure when receiving data from the peer"},
      {"a long chunk extension",
       {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;" + big_line + "\r\nabc\r\n0\r\n\r\n"}},
       "200 OK [abc]"},
      {"a giant head line",
       {{"HTTP/1.1 200 OK\r\nX-Big: " + big_line + "\r\nContent-Length: 0\r\n\r\n"}},
       "Other (27) Out of memory"},
      {"a giant head",
       {{"HTTP/1.1 200 OK\r\n" + many_lines + "Content-Length: 0\r\n\r\n"}},
       "Other (56) Failure when receiving data from the peer"},
      {"a giant status line",
       {{"HTTP/1.1 200 " + big_line + "\r\nContent-Length: 0\r\n\r\n"}},
       "Other (27) Out of memory"},
      {"an unknown transfer coding",
       {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nabc"}, End::Close},
       "Other (61) Unrecognized or bad HTTP Content or Transfer-Encoding"},
      {"an interim answer, then the close",
       {{"HTTP/1.1 100 Continue\r\n\r\n"}, End::Close},
       "Other (52) Server returned nothing (no headers, no data)"},
      {"a folded head line", {{"HTTP/1.1 200 OK\r\nX-A: 1\r\n  more\r\nContent-Length: 1\r\n\r\nf"}}, "200 OK [f]"},
      {"a folded line after the status",
       {{"HTTP/1.1 200 OK\r\n  more\r\nContent-Length: 1\r\n\r\nf"}},
       "Other (8) Weird server reply"},
      {"a status line without a version", {{"HTTP/x 201 Made\r\nContent-Length: 1\r\n\r\nv"}}, "200 Made [v]"},
      {"HTTP/2.0", {{"HTTP/2.0 202 Yes\r\nContent-Length: 0\r\n\r\n"}}, "202 Yes []"},
      {"HTTP/3", {{"HTTP/3 200\r\nContent-Length: 0\r\n\r\n"}}, "Protocol (1) Unsupported protocol"},
      {"HTTP/1.2", {{"HTTP/1.2 200 OK\r\nContent-Length: 0\r\n\r\n"}}, "Protocol (1) Unsupported protocol"},
      {"two blanks before the status", {{"HTTP/1.1  200 OK\r\nContent-Length: 0\r\n\r\n"}}, "200 200 OK []"},
      {"gzip transfer coding, empty",
       {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 0\r\n\r\n"}, End::Close},
       "200 OK []"},
      {"identity transfer coding",
       {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nContent-Length: 2\r\n\r\nidentity"}, End::Close},
       "200 OK [identity]"},
      {"a lower-case status line", {{"http/1.1 200 OK\r\nContent-Length: 1\r\n\r\nl"}}, "200  [l]"},
      {"a status below 100", {{"HTTP/1.1 099 Low\r\nContent-Length: 0\r\n\r\n"}}, "Protocol (1) Unsupported protocol"},
      {"a four-digit status", {{"HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n"}}, "Protocol (1) Unsupported protocol"},
      {"an empty length",
       {{"HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\nab"}, End::Close},
       "Other (8) Weird server reply"},
      {"a chunk size after a blank",
       {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n 2\r\nab\r\n0\r\n\r\n"}},
       "Other (56) Failure when receiving data from the peer"},
      {"a 16-digit chunk size",
       {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8000000000000000\r\nab"}, End::Close},
       "Other (56) Failure when receiving data from the peer"},
      {"a trailer without a colon",
       {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nnocolon\r\n\r\n"}},
       "Other (43) A libcurl function was given a bad argument"},
      {"chunked, then more codings",
       {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"}},
       "200 OK []"},
      {"a 204 with a body", {{"HTTP/1.1 204 No Content\r\n\r\nextra"}}, "204 No Content []"},
      {"head: a length but no body", {{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"}}, "200 OK []", "HEAD"},
  };
  for (const auto& c : cases) {
    // Each side on a peer of its own; a request that follows redirects goes
    // through libcurl.
    for (bool via_libcurl : {false, true}) {
      // A new peer for each run means that a connection left broken or half read by one case
      // cannot affect the next.
      ScriptedPeer peer({c.answer});
      HttpRequest req = get(peer);
      req.method = c.method;
      req.timeout = 3s;
      // This flag serves only to choose the path. No answer in the table carries a Location, so
      // there is nothing to follow and both paths see the same single exchange.
      req.follow_redirects = via_libcurl;
      auto r = http_request(req);
      // Cutting the outcome at 200 characters keeps a failure readable when a body or reason is
      // huge. It cannot hide a mismatch, because the expected texts are all shorter than 200: an
      // outcome that had to be cut never equals one of them.
      EXPECT_EQ(outcome(r).substr(0, 200), c.expect) << c.what << (via_libcurl ? " (libcurl)" : "");
    }
  }
}

// A chunked answer with an extension and a trailer, cut into two reads at
// every byte: each gives the same body and trailer, over one kept connection.
TEST(LoopbackAnswers, ChunkedAnswersCutAtEveryByte) {
  // The answer is 96 bytes long, of which the first 47 are the head. The chunks hold 4 and 5
  // bytes, "wiki" and "pedia", and the extension after the first size must not end up in the body.
  const std::string answer =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;name=value\r\nwiki\r\n5\r\npedia\r\n0\r\nX-Trailer: "
      "t\r\n\r\n";
  std::vector<ScriptedPeer::Answer> answers;
  // Runs from 1 to 95, so neither piece is ever empty. Cut 16 falls between the carriage return
  // and the line feed of the status line, and cut 47 falls exactly between the head and the first
  // chunk size.
  for (std::size_t cut = 1; cut < answer.size(); ++cut)
    answers.push_back({{answer.substr(0, cut), answer.substr(cut)}, End::Keep, 2ms});
  ScriptedPeer peer(answers);
  // Has to walk the same range as the loop that built the script, since the n-th request gets the
  // n-th answer.
  for (std::size_t cut = 1; cut < answer.size(); ++cut) {
    auto r = http_request(get(peer));
    // Must be fatal: r is dereferenced below, and on an error it holds no response.
    ASSERT_EQ(outcome(r), "200 OK [wikipedia]") << "cut at " << cut;
    EXPECT_EQ(r->header("x-trailer"), "t") << "cut at " << cut;
    EXPECT_EQ(r->effective_url, peer.url("/x"));
  }
  // All 95 requests share one connection. That works only if each one reads its answer through the
  // blank line after the trailer; bytes left behind would be taken for the start of the next
  // answer.
  EXPECT_EQ(peer.accepted(), 1);
}

// The request as it goes out is what libcurl sends for it (a request that
// follows redirects still goes through libcurl).
TEST(LoopbackRequests, SendTheBytesLibcurlSends) {
  struct Case {
    const char* what;
    // Applied to a fresh GET for /x, so a row states only what differs from that request.
    std::function<void(HttpRequest&)> change;
  } cases[] = {{"a GET with headers in order",
                [](HttpRequest& r) {
                  r.headers = {{"Authorization", "t"}, {"X-B", "2"}, {"x-a", "1"}};
                }},
               {"a header with an empty value",
                [](HttpRequest& r) {
                  r.headers = {{"X-Empty", ""}};
                }},
               {"a header with a blank value",
                [](HttpRequest& r) {
                  r.headers = {{"X-Blank", " "}};
                }},
               {"the caller's Host and Accept",
                [](HttpRequest& r) {
                  r.headers = {{"Host", "example"}, {"Accept", "text/plain"}};
                }},
               {"an empty Accept",
                [](HttpRequest& r) {
                  r.headers = {{"Accept", ""}};
                }},
               {"a POST with a body",
                [](HttpRequest& r) {
                  r.method = "POST";
                  r.body = "{\"a\":1}";
                  r.headers = {{"Content-Type", "application/json"}};
                }},
               {"a POST with an empty body", [](HttpRequest& r) { r.method = "POST"; }},
               {"a PUT with an empty body", [](HttpRequest& r) { r.method = "PUT"; }},
               {"a DELETE without a body", [](HttpRequest& r) { r.method = "DELETE"; }},
               {"a DELETE with a body",
                [](HttpRequest& r) {
                  r.method = "DELETE";
                  r.body = "ids=1";
                }},
               {"a GET ignores its body", [](HttpRequest& r) { r.body = "ignored"; }},
               {"a query", [](HttpRequest& r) { r.url += "?a=1&b=%20"; }},
               {"multipart", [](HttpRequest& r) {
                  r.method = "POST";
                  r.multipart = {{"f", "data", "a.png", "image/png"}};
                }}};
  for (const auto& c : cases) {
    // One connection at a time: the first one ends after its answer.
    ScriptedPeer peer({{{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, End::Close}});
    // Both requests go to the same peer, so the port in their Host headers is equal and the bytes
    // can be compared directly. The script holds one answer; the second request gets what the peer
    // sends once its script has run out, and only its success matters.
    for (int via_libcurl = 0; via_libcurl < 2; ++via_libcurl) {
      HttpRequest req = get(peer);
      c.change(req);
      req.follow_redirects = via_libcurl == 1;
      auto r = http_request(req);
      ASSERT_TRUE(r) << c.what << ": " << r.error().message;
    }
    auto sent = peer.requests();
    // Fatal because sent[0] and sent[1] are read below. Index 0 is the request from the direct
    // path and index 1 the one from libcurl, in the order of the loop.
    ASSERT_EQ(sent.size(), 2u) << c.what;
    if (c.what == std::string("multipart")) {
      // Each side draws its own boundary.
      for (auto& s : sent) {
        auto at = s.find("boundary=------------------------");
        ASSERT_NE(at, std::string::npos);
        // Skips the 9 characters of "boundary=" and takes the next 40 as the boundary.
        std::string b = s.substr(at + 9, 40);
        // Replaces the boundary in the header and wherever it separates parts in the body. The
        // loop ends because "BOUNDARY" does not contain the text searched for. The Content-Length
        // is left as sent, so the two bodies must still agree in size.
        for (auto p = s.find(b); p != std::string::npos; p = s.find(b)) s.replace(p, b.size(), "BOUNDARY");
      }
    }
    EXPECT_EQ(sent[0], sent[1]) << c.what;
  }
}

// HEAD reads no body and leaves the connection for the next request; a
// peer that closes a kept connection when the next request comes gets that
// request once more on a new connection.
TEST(LoopbackConnections, HeadKeepsAndAClosedKeptConnectionIsRetriedOnce) {
  // The first two answers leave the connection open and the third closes it without a byte. The
  // script then has nothing left, and the repeated request gets the peer's own "ok" answer.
  ScriptedPeer peer({{{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"}},
                     {{"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na"}},
                     {{}, End::Close}});
  HttpRequest head = get(peer);
  head.method = "HEAD";
  // The head announces 10 bytes that never come. A client that waited for them would run into the
  // time limit instead of returning.
  EXPECT_EQ(outcome(http_request(head)), "200 OK []");
  EXPECT_EQ(outcome(http_request(get(peer))), "200 OK [a]");
  // Still one connection: the GET could reuse it because the HEAD left nothing unread or awaited.
  EXPECT_EQ(peer.accepted(), 1);
  // The third answer closes without a byte: the request goes again.
  EXPECT_EQ(outcome(http_request(get(peer))), "200 OK [ok]");
  EXPECT_EQ(peer.accepted(), 2);
  // Four requests for three calls: the HEAD, the first GET, the GET that met the close, and its
  // repeat on the second connection.
  EXPECT_EQ(peer.requests().size(), 4u);

  // Connection: close and HTTP/1.0 are not kept, unless an HTTP/1.0 peer
  // says keep-alive.
  ScriptedPeer closing({{{"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nc"}, End::Close},
                        {{"HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nd"}, End::Close},
                        {{"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\ne"}}});
  EXPECT_EQ(outcome(http_request(get(closing))), "200 OK [c]");
  EXPECT_EQ(outcome(http_request(get(closing))), "200 OK [d]");
  EXPECT_EQ(outcome(http_request(get(closing))), "200 OK [e]");
  EXPECT_EQ(outcome(http_request(get(closing))), "200 OK [ok]");
  // "c" and "d" each use up a connection. "e" arrives on the third, which its keep-alive holds
  // open, so the last request goes over it too and no fourth is opened.
  EXPECT_EQ(closing.accepted(), 3);
}

// A peer that stalls: each time limit ends the request with its own error,
// and a cancellation ends it at once at each stage.
TEST(LoopbackConnections, StalledPeersTimeLimitsAndCancellation) {
  // Promises 10 bytes. The cases that add "abc" deliver 3 of them, so the body stays 7 bytes short
  // and the request can end only through a limit or a cancellation.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    std::function<void(HttpRequest&)> change;
    // Code 28 is common to all the limits; the message tells which one ended the request.
    std::string expect;
  };
  // Installs a sink that accepts and discards the data, returning true so that the transfer goes
  // on.
  auto streaming = [](HttpRequest& r) { r.on_body = [](std::string_view) { return true; }; };
  const Case cases[] = {
      {"whole time before the head", {}, [](HttpRequest& r) { r.timeout = 200ms; }, "Timeout (28) Timeout was reached"},
      {"whole time in the body",
       {head + "abc"},
       [](HttpRequest& r) { r.timeout = 200ms; },
       "Timeout (28) Timeout was reached"},
      {"idle before the head",
       {},
       [](HttpRequest& r) { r.idle_timeout = 200ms; },
       "Timeout (28) no data received within the idle time limit"},
      {"idle in the body",
       {head + "abc"},
       [](HttpRequest& r) { r.idle_timeout = 200ms; },
       "Timeout (28) no data received within the idle time limit"},
      {"body idle",
       {head + "abc"},
       [&](HttpRequest& r) {
         streaming(r);
         r.body_idle_timeout = 200ms;
       },
       "Timeout (28) no body data received within the idle time limit"},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer({{c.pieces, End::Hold}});
    HttpRequest req = get(peer);
    // Removes the 5s set by get, so that the limit under test is the only one the test sets. This
    // has to come before change, because some cases set timeout themselves.
    req.timeout = 0ms;
    c.change(req);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome(http_request(req)), c.expect) << c.what;
    // The limits are 200ms, so 2s leaves room for a slow machine and still catches a request that
    // waits much too long.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << c.what;
  }

  // Two stages of waiting: with no pieces the request waits for the head, and with one piece it is
  // in the middle of the body. The size printed on a failure, 0 or 1, tells which stage it was.
  for (const auto& pieces : {std::vector<std::string>{}, std::vector<std::string>{head + "abc"}}) {
    ScriptedPeer peer({{pieces, End::Hold}});
    CancellationToken tok;
    HttpRequest req = get(peer);
    req.timeout = 0ms;
    req.cancel = tok;
    // The cancellation needs a thread of its own, since this one is blocked inside http_request.
    // The thread holds a copy of the token and the request another, so cancelling one copy must
    // take effect through the other.
    std::thread canceller([tok] {
      std::this_thread::sleep_for(100ms);
      tok.cancel();
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome(http_request(req)), "Cancelled (0) request cancelled") << pieces.size();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    // Destroying a std::thread that is still joinable ends the program, so it is joined before the
    // end of the loop body.
    canceller.join();
  }
  // Cancelled before it could connect: nothing reaches the peer.
  ScriptedPeer peer({});
  CancellationToken tok;
  tok.cancel();
  HttpRequest req = get(peer);
  req.cancel = tok;
  EXPECT_EQ(outcome(http_request(req)), "Cancelled (0) request cancelled");
  EXPECT_TRUE(peer.requests().empty());
}

// The caller's own limits and sinks, and a port nobody listens on.
TEST(LoopbackConnections, LimitsSinksAndRefusedConnections) {
  // The first two answers both carry 100 bytes, once announced in the head and once as a chunk,
  // whose size 64 is hexadecimal for 100. The third is for the request aborted at its head.
  ScriptedPeer peer(
      {{{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b')}},
       {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n" + std::string(100, 'c') + "\r\n0\r\n\r\n"}},
       {{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"}}});
  for (int i = 0; i < 2; ++i) {
    HttpRequest req = get(peer);
    // The limit of 10 must hold both when the head gives the size and when it shows only in the
    // chunks.
    req.max_body = 10;
    EXPECT_EQ(outcome(http_request(req)), "TooLarge (23) response body too large") << i;
  }
  HttpRequest at_head = get(peer);
  // Returning false stops the transfer, and the status here is 200, so "hi" is not delivered. The
  // code is 23, as for a body that is too large; the kind and the message tell the two apart.
  at_head.on_head_complete = [](const HttpResponse& r) { return r.status != 200; };
  EXPECT_EQ(outcome(http_request(at_head)), "Aborted (23) transfer aborted at the head");

  // Kept for the localhost request at the end, which goes to this peer and not to the one that is
  // gone by then.
  int port = peer.port();
  HttpRequest refused;
  {
    // The URL outlives the peer. Once this block ends nobody listens on its port, and the
    // connection is refused.
    ScriptedPeer gone({});
    refused.url = gone.url("/x");
  }
  EXPECT_EQ(outcome(http_request(refused)), "Connect (7) Couldn't connect to server");
  // localhost: 127.0.0.1 first.
  HttpRequest local;
  local.url = "http://localhost:" + std::to_string(port) + "/x";
  EXPECT_EQ(outcome(http_request(local)), "200 OK [ok]");
}

// ::1 and "localhost" at a service that listens on ::1 only (tried after
// 127.0.0.1).
TEST(LoopbackConnections, IPv6Loopback) {
  // Closing after the first answer makes the localhost request open a connection of its own
  // instead of using a kept one.
  ScriptedPeer peer({{{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nv6"}, End::Close}}, true);
  if (!peer.ready()) GTEST_SKIP() << "no ::1 here";
  EXPECT_EQ(outcome(http_request(get(peer))), "200 OK [v6]");
  HttpRequest local;
  local.url = "http://localhost:" + std::to_string(peer.port()) + "/x";
  local.timeout = 5s;
  EXPECT_EQ(outcome(http_request(local)), "200 OK [ok]");
  auto sent = peer.requests();
  ASSERT_EQ(sent.size(), 2u);
  // The address keeps its brackets in the Host header, and the name stays "localhost" although the
  // connection went to ::1. The line ends in the pattern make sure that the whole header line
  // matches.
  EXPECT_NE(sent[0].find("\r\nHost: [::1]:" + std::to_string(peer.port()) + "\r\n"), std::string::npos) << sent[0];
  EXPECT_NE(sent[1].find("\r\nHost: localhost:" + std::to_string(peer.port()) + "\r\n"), std::string::npos);
}

// A listener whose queue is full drops the handshake: the connect time limit
// ends the request as libcurl's does, and a cancellation ends the wait at once.
TEST(LoopbackConnections, ConnectTimeLimitAndCancellationWhileConnecting) {
  int port = 0;
  // The port goes in as 0 and is used below as the listener's port, so this call has to fill it
  // in. Nothing here ever accepts a connection.
  int listener = velmora::test::listen_on_loopback(port, 0, 0);
  ASSERT_GE(listener, 0);
  std::vector<int> fillers;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // These connections take up the places in the listener's queue. The sockets are non-blocking, so
  // a connect that cannot finish returns at once instead of holding up the test, and its result
  // does not matter.
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  // Gives the handshakes time to settle, so that the queue is full before the first request tries
  // to connect.
  std::this_thread::sleep_for(50ms);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  for (bool via_libcurl : {false, true}) {
    HttpRequest req;
    req.url = url;
    // Limits the connection phase only, yet its error reads the same as the one for the whole
    // time.
    req.connect_timeout = 200ms;
    req.follow_redirects = via_libcurl;
    EXPECT_EQ(outcome(http_request(req)), "Timeout (28) Timeout was reached") << via_libcurl;
  }
  CancellationToken tok;
  HttpRequest req;
  req.url = url;
  // No connect limit is set this time, so the cancellation after 100ms is what has to end the wait
  // within the 1s checked below.
  req.cancel = tok;
  std::thread canceller([tok] {
    std::this_thread::sleep_for(100ms);
    tok.cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(http_request(req)), "Cancelled (0) request cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  canceller.join();
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

// A peer that refuses a large body at its head, before reading it: the
// answer is read while the body is still going out, as libcurl reads it.
TEST(LoopbackConnections, AnAnswerBeforeTheBodyIsTakenIsRead) {
  for (bool via_libcurl : {false, true}) {
    ScriptedPeer peer({{{"HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n"}, End::Stall, 5ms, 0ms, true}});
    HttpRequest req = get(peer);
    req.method = "POST";
    // 33554432 bytes, far more than socket buffers usually hold. While the peer is not reading, a
    // client that sent the whole body before looking for an answer would get stuck.
    req.body = std::string(32 << 20, 'u');
    req.follow_redirects = via_libcurl;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome(http_request(req)), "413 Payload Too Large []") << via_libcurl;
    // Below the 5s limit set by get, so a request that ended only by running out of time would
    // fail here as well.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s) << via_libcurl;
  }
}
