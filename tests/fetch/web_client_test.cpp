#include "fetch/web_client.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace fetch {
namespace {

constexpr char kHead[] =
    "Connection: Keep-Alive\r\n"
    "user-agent: Scrap scrapfetch/1.0\r\n"
    "\r\n";

// What one opened connection was asked for, and what it was sent.
struct Opened {
  std::string host;
  int port = 0;
  bool tls = false;
  std::string script;  // the bytes the server sends
  std::size_t consumed = 0;
  std::string sent;
  bool closed = false;
};

// Plays a fixed script of server bytes; the end of the script is the peer
// closing the connection.
class ScriptedStream : public ByteStream {
 public:
  explicit ScriptedStream(std::shared_ptr<Opened> log) : log_(std::move(log)) {}

  std::string receiveLine() override {
    const std::string& s = log_->script;
    std::size_t& pos = log_->consumed;
    std::string line;
    while (pos < s.size()) {
      char c = s[pos++];
      if (c == '\n') return line.empty() ? "\r\n" : line;
      if (c == '\r') {
        if (pos < s.size() && s[pos] == '\n') ++pos;
        return line.empty() ? "\r\n" : line;
      }
      line += c;
      if (line.size() > 1000000) return line;
    }
    return "";
  }

  std::size_t receiveBytes(std::string& out, std::size_t n) override {
    EXPECT_FALSE(log_->closed) << "read after close";
    std::size_t take = std::min(n, log_->script.size() - log_->consumed);
    out.append(log_->script, log_->consumed, take);
    log_->consumed += take;
    return take;
  }

  void sendAll(std::string_view bytes) override {
    EXPECT_FALSE(log_->closed) << "send after close";
    log_->sent += bytes;
  }

  void close() override { log_->closed = true; }

 private:
  std::shared_ptr<Opened> log_;
};

// A client whose connections play the given scripts, one per connection, in
// the order they are opened.
class ScriptedClient {
 public:
  explicit ScriptedClient(std::vector<std::string> scripts, HeaderTable extra = newHeaderTable(),
                          std::string agent = std::string(kProductToken))
      : scripts_(scripts.begin(), scripts.end()) {
    client_ = makeWebClient(std::move(agent), 5, nullptr, std::nullopt, -1, std::move(extra),
                            [this](const std::string& host, int port, bool tls, TlsContext*) {
                              auto log = std::make_shared<Opened>();
                              log->host = host;
                              log->port = port;
                              log->tls = tls;
                              if (!scripts_.empty()) {
                                log->script = std::move(scripts_.front());
                                scripts_.pop_front();
                              }
                              opened_.push_back(log);
                              return std::make_unique<ScriptedStream>(log);
                            });
  }

  std::string fetch(std::string_view url) { return fetchPage(*client_, url); }
  WebClient& client() { return *client_; }
  const Opened& opened(std::size_t i) const { return *opened_.at(i); }
  std::size_t openCount() const { return opened_.size(); }

 private:
  std::deque<std::string> scripts_;
  std::vector<std::shared_ptr<Opened>> opened_;
  std::unique_ptr<WebClient> client_;
};

base::ErrorRecord failureOf(ScriptedClient& scripted, std::string_view url) {
  try {
    scripted.fetch(url);
  } catch (const base::ErrorRecord& error) {
    return error;
  }
  ADD_FAILURE() << "no error for " << url;
  return {};
}

std::string ok(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

TEST(ProductTokenTest, IsATwentyCharacterProductToken) {
  EXPECT_EQ(kProductToken.size(), 20u);
  std::size_t space = kProductToken.find(' ');
  std::size_t slash = kProductToken.find('/');
  ASSERT_NE(space, std::string_view::npos);
  EXPECT_LT(space, slash);
  EXPECT_NE(slash, std::string_view::npos);
  for (char c : kProductToken) EXPECT_TRUE(c >= 0x20 && c < 0x7f);
}

struct HeadCase {
  const char* url;
  const char* requestLine;
  const char* hostLine;
  int port;
  bool tls;
  const char* connectHost;
};

void PrintTo(const HeadCase& c, std::ostream* os) {
  *os << c.url;
}

class RequestHeadTest : public testing::TestWithParam<HeadCase> {};

TEST_P(RequestHeadTest, SendsExactBytes) {
  const HeadCase& c = GetParam();
  ScriptedClient scripted({ok("hi")});
  EXPECT_EQ(scripted.fetch(c.url), "hi");
  ASSERT_EQ(scripted.openCount(), 1u);
  const Opened& opened = scripted.opened(0);
  EXPECT_EQ(opened.sent, std::string(c.requestLine) + "\r\n" + c.hostLine + "\r\n" + kHead);
  EXPECT_EQ(opened.port, c.port);
  EXPECT_EQ(opened.tls, c.tls);
  EXPECT_EQ(opened.host, c.connectHost);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, RequestHeadTest,
    testing::Values(
        HeadCase{"http://srv", "GET / HTTP/1.1", "Host: srv", 80, false, "srv"},
        HeadCase{"http://srv?q", "GET /?q HTTP/1.1", "Host: srv", 80, false, "srv"},
        HeadCase{"http://srv/p?", "GET /p HTTP/1.1", "Host: srv", 80, false, "srv"},
        HeadCase{"http://srv/p#frag", "GET /p HTTP/1.1", "Host: srv", 80, false, "srv"},
        HeadCase{"https://srv/a/b?x=1#top", "GET /a/b?x=1 HTTP/1.1", "Host: srv", 443, true, "srv"},
        HeadCase{"HTTPS://Srv/", "GET / HTTP/1.1", "Host: Srv", 443, true, "Srv"},
        HeadCase{"ftp://srv/x", "GET /x HTTP/1.1", "Host: srv", 80, false, "srv"},
        HeadCase{"http://me:secret@srv/", "GET / HTTP/1.1", "Host: srv", 80, false, "srv"},
        HeadCase{"http://srv:8080", "GET / HTTP/1.1", "Host: srv:8080", 8080, false, "srv"},
        HeadCase{"http://srv:080/", "GET / HTTP/1.1", "Host: srv:080", 80, false, "srv"},
        HeadCase{"http://srv:1_0__0/", "GET / HTTP/1.1", "Host: srv:1_0__0", 100, false, "srv"},
        HeadCase{"http://srv:+81/", "GET / HTTP/1.1", "Host: srv:+81", 81, false, "srv"},
        HeadCase{"https://srv:0/", "GET / HTTP/1.1", "Host: srv:0", 0, true, "srv"},
        HeadCase{"http://[::1]:8080/x", "GET /x HTTP/1.1", "Host: [::1]:8080", 8080, false, "::1"},
        HeadCase{"http://srv/a%20b/../c?x=%41&y", "GET /a%20b/../c?x=%41&y HTTP/1.1", "Host: srv",
                 80, false, "srv"}));

TEST(RequestHeadTest, TableHeadersReplaceTheDefaults) {
  HeaderTable extra = newHeaderTable();
  addHeader(extra, "User-Agent", "custom");
  addHeader(extra, "HOST", "elsewhere");
  ScriptedClient scripted({ok("")}, std::move(extra));
  scripted.fetch("http://srv/");
  EXPECT_EQ(scripted.opened(0).sent,
            "GET / HTTP/1.1\r\nConnection: Keep-Alive\r\nuser-agent: custom\r\n"
            "host: elsewhere\r\n\r\n");

  ScriptedClient anonymous({ok("")}, newHeaderTable(), "");
  anonymous.fetch("http://srv/");
  EXPECT_EQ(anonymous.opened(0).sent,
            "GET / HTTP/1.1\r\nHost: srv\r\nConnection: Keep-Alive\r\n\r\n");
}

const std::string kNeverOpened = "never opened";

struct FailureCase {
  const char* name;
  const char* url;
  std::string reply;  // kNeverOpened: the fetch must fail before connecting
  std::string_view kind;
  std::string message;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class FetchFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(FetchFailureTest, RaisesKindAndMessage) {
  const FailureCase& c = GetParam();
  ScriptedClient scripted({c.reply});
  base::ErrorRecord error = failureOf(scripted, c.url);
  EXPECT_EQ(error.kind, c.kind);
  EXPECT_EQ(error.message, c.message);
  if (c.reply == kNeverOpened) {
    EXPECT_EQ(scripted.openCount(), 0u);
  }
}

const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string kFound = "HTTP/1.1 302 Found\r\nContent-Length: 0\r\n";

INSTANTIATE_TEST_SUITE_P(
    Table, FetchFailureTest,
    testing::Values(
        FailureCase{"NoScheme", "srv/page", kNeverOpened, base::kind::ValueError,
                    "No uri scheme supplied."},
        FailureCase{"LeadingBlank", " http://srv/", kNeverOpened, base::kind::ValueError,
                    "No uri scheme supplied."},
        FailureCase{"EmptyUrl", "", kNeverOpened, base::kind::ValueError,
                    "No uri scheme supplied."},
        FailureCase{"PortLetters", "http://srv:abc/", kNeverOpened, base::kind::ValueError,
                    "invalid integer: abc"},
        FailureCase{"PortTrailingUnderscore", "http://srv:80_/", kNeverOpened,
                    base::kind::ValueError, "invalid integer: 80_"},
        FailureCase{"PortLeadingUnderscore", "http://srv:_80/", kNeverOpened,
                    base::kind::ValueError, "invalid integer: _80"},
        FailureCase{"PortSignOnly", "http://srv:-/", kNeverOpened, base::kind::ValueError,
                    "invalid integer: -"},
        FailureCase{"PortBeyond64Bits", "http://srv:9223372036854775808/", kNeverOpened,
                    base::kind::ValueError, "Parsed integer outside of valid range"},
        FailureCase{"PortBeyond16Bits", "http://srv:65616/", kNeverOpened, base::kind::RangeDefect,
                    "value out of range: 65616 notin 0 .. 65535"},
        FailureCase{"PortNegative", "http://srv:-1/", kNeverOpened, base::kind::RangeDefect,
                    "value out of range: -1 notin 0 .. 65535"},
        FailureCase{"ClosedAtOnce", "http://srv/", "", base::kind::ProtocolError,
                    "Connection was closed before full request has been made"},
        FailureCase{"ClosedInHead", "http://srv/", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n",
                    base::kind::ProtocolError,
                    "Connection was closed before full request has been made"},
        FailureCase{"NotHttp", "http://srv/", "FTP/1.1 200 OK\r\n\r\n", base::kind::ProtocolError,
                    "invalid http version, `FTP/1.1 200 OK`"},
        FailureCase{"Version2", "http://srv/", "HTTP/2 200 OK\r\n\r\n", base::kind::ProtocolError,
                    "unsupported http version"},
        FailureCase{"VersionOnly", "http://srv/", "HTTP/\r\n\r\n", base::kind::ProtocolError,
                    "unsupported http version"},
        FailureCase{"HeaderWithoutColon", "http://srv/", "HTTP/1.1 200 OK\r\nNoColon\r\n\r\n",
                    base::kind::ProtocolError, "invalid headers"},
        FailureCase{"HeaderWithoutName", "http://srv/", "HTTP/1.1 200 OK\r\n: v\r\n\r\n",
                    base::kind::ProtocolError, "invalid headers"},
        FailureCase{"LengthNoBytes", "http://srv/", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",
                    base::kind::ProtocolError, "Got disconnected while trying to read body."},
        FailureCase{"LengthShort", "http://srv/",
                    "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\nab", base::kind::ProtocolError,
                    "Received length doesn't match expected length. Wanted 5000 got: 2"},
        FailureCase{"LengthLetters", "http://srv/",
                    "HTTP/1.1 200 OK\r\nContent-Length: 12a\r\n\r\n", base::kind::ValueError,
                    "invalid integer: 12a"},
        FailureCase{"LengthHuge", "http://srv/",
                    "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
                    base::kind::ValueError, "Parsed integer outside of valid range"},
        FailureCase{"ChunkSizeMissing", "http://srv/", kChunkedHead, base::kind::ProtocolError,
                    "Server terminated connection prematurely"},
        FailureCase{"ChunkCut", "http://srv/", kChunkedHead + "5\r\nhel", base::kind::ProtocolError,
                    "Server terminated connection prematurely"},
        FailureCase{"ChunkEndingCut", "http://srv/", kChunkedHead + "5\r\nhello\r",
                    base::kind::ProtocolError, "Server terminated connection prematurely"},
        FailureCase{"ChunkSizeEmptyLine", "http://srv/", kChunkedHead + "\r\n",
                    base::kind::ProtocolError, "Invalid chunk size: \r\n"},
        FailureCase{"ChunkSizeJunk", "http://srv/", kChunkedHead + "5 \r\nhello\r\n",
                    base::kind::ProtocolError, "Invalid chunk size: 5 "},
        FailureCase{"ChunkSize17Digits", "http://srv/", kChunkedHead + "10000000000000005\r\n",
                    base::kind::ProtocolError, "Invalid chunk size: 10000000000000005"},
        // Sixteen digits that would turn negative and pass for the last chunk.
        FailureCase{"ChunkSizeSignBit", "http://srv/", kChunkedHead + "ffffffffffffffff\r\n",
                    base::kind::ProtocolError, "Invalid chunk size: ffffffffffffffff"},
        FailureCase{"RedirectWithoutLocation", "http://srv/", kFound + "\r\n",
                    base::kind::ProtocolError, "location header expected"},
        FailureCase{"RedirectBlankLocation", "http://srv/", kFound + "Location:  \t \r\n\r\n",
                    base::kind::ProtocolError, "location header expected"},
        FailureCase{"RedirectNoScheme", "http://srv/", kFound + "Location: //other/p\r\n\r\n",
                    base::kind::ValueError, "No uri scheme supplied."},
        FailureCase{"RedirectQueryOnly", "http://srv/", kFound + "Location: ?q\r\n\r\n",
                    base::kind::ValueError, "No uri scheme supplied."},
        FailureCase{"NotFound", "http://srv/",
                    "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone",
                    base::kind::HttpRequestError, "404 Not Found"},
        FailureCase{"ServerError", "http://srv/", "HTTP/1.0 500 Internal  Server Error \r\n\r\n",
                    base::kind::HttpRequestError, "500 Internal  Server Error "},
        FailureCase{"StatusTwoCharacters", "http://srv/", "HTTP/1.1 OK\r\n\r\n",
                    base::kind::IndexDefect, "index 2 not in 0 .. 1"},
        FailureCase{"StatusEmpty", "http://srv/", "HTTP/1.1 \r\n\r\n", base::kind::IndexDefect,
                    "index out of bounds, the container is empty"},
        FailureCase{"HeadStartsEmpty", "http://srv/", "\r\nHTTP/1.1 200 OK\r\n\r\n",
                    base::kind::IndexDefect, "index out of bounds, the container is empty"},
        FailureCase{"StatusTwoDigits", "http://srv/", "HTTP/1.1 20 OK\r\n\r\n",
                    base::kind::ValueError, "invalid integer: 20 "},
        FailureCase{"StatusNegative", "http://srv/", "HTTP/1.1 -12 x\r\n\r\n",
                    base::kind::RangeDefect, "value out of range: -12 notin 0 .. 599"},
        FailureCase{"StatusAbove599", "http://srv/", "HTTP/1.1 600 x\r\n\r\n",
                    base::kind::RangeDefect, "value out of range: 600 notin 0 .. 599"}),
    [](const testing::TestParamInfo<FailureCase>& row) { return row.param.name; });

TEST(FetchFailureTest, NewlineInUrlIsAnAssertion) {
  for (const char* url : {"http://srv/\r", "http://srv/a\nb", "\r\nhttp://srv/"}) {
    ScriptedClient scripted({ok("")});
    base::ErrorRecord error = failureOf(scripted, url);
    EXPECT_EQ(error.kind, base::kind::AssertionDefect);
    EXPECT_TRUE(error.message.starts_with("web_client.cpp(")) << error.message;
    EXPECT_TRUE(error.message.ends_with(" url shouldn't contain any newline characters"))
        << error.message;
    EXPECT_EQ(scripted.openCount(), 0u);
  }
}

TEST(FetchFailureTest, HeaderNameLimit) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n";
  for (int i = 1; i < 10000; ++i) head += "X-" + std::to_string(i) + ": v\r\nx-1: again\r\n";
  ScriptedClient atLimit({head + "\r\n"});
  EXPECT_EQ(atLimit.fetch("http://srv/"), "");

  ScriptedClient overLimit({head + "One-More: v\r\n\r\n"});
  base::ErrorRecord error = failureOf(overLimit, "http://srv/");
  EXPECT_EQ(error.kind, base::kind::ProtocolError);
  EXPECT_EQ(error.message, "too many headers");
}

TEST(FetchFailureTest, PeerGoneClosesTheConnection) {
  for (std::string reply :
       {std::string(), std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n")}) {
    ScriptedClient scripted({reply});
    failureOf(scripted, "http://srv/");
    EXPECT_TRUE(scripted.opened(0).closed);
    EXPECT_FALSE(scripted.client().connected);
  }
}

struct BodyCase {
  const char* name;
  std::string reply;
  std::string body;
  bool closed;           // the client closed the connection after the reply
  std::string leftOver;  // server bytes the client must not have read
};

void PrintTo(const BodyCase& c, std::ostream* os) {
  *os << c.name;
}

class BodyTest : public testing::TestWithParam<BodyCase> {};

TEST_P(BodyTest, ReadsTheFramedBytes) {
  const BodyCase& c = GetParam();
  ScriptedClient scripted({c.reply + c.leftOver});
  EXPECT_EQ(scripted.fetch("http://srv/"), c.body);
  const Opened& opened = scripted.opened(0);
  EXPECT_EQ(opened.closed, c.closed);
  EXPECT_EQ(scripted.client().connected, !c.closed);
  EXPECT_EQ(opened.script.substr(opened.consumed), c.leftOver);
}

const std::string kNext = "HTTP/1.1 200 OK\r\n";
const std::string kBig(10007, 'b');

INSTANTIATE_TEST_SUITE_P(
    Framing, BodyTest,
    testing::Values(
        BodyCase{"Length", ok("hello"), "hello", false, kNext},
        BodyCase{"LengthSigned", "HTTP/1.1 200 OK\r\nContent-Length: +1_0\r\n\r\n0123456789",
                 "0123456789", false, kNext},
        BodyCase{"LengthZero", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "", false, kNext},
        BodyCase{"LengthNegative", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", "", false,
                 kNext},
        BodyCase{"LengthTrimmed", "HTTP/1.1 200 OK\r\ncontent-LENGTH: \t 3 \v\f\r\n\r\nabc", "abc",
                 false, "def"},
        BodyCase{"FirstLengthCounts",
                 "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 5\r\n\r\nab", "ab", false,
                 "cde"},
        BodyCase{"LargeLength", "HTTP/1.1 200 OK\r\nContent-Length: 10007\r\n\r\n" + kBig, kBig,
                 false, kNext},
        BodyCase{"LfOnlyLines", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", "ok", false, kNext},
        BodyCase{"LowerCaseVersion", "http/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok", false,
                 kNext},
        BodyCase{"StatusCodeOnly", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", "ok", false,
                 kNext},
        BodyCase{"BlanksBeforeStatus", "HTTP/1.1 \t\v 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok",
                 false, kNext},
        BodyCase{"Chunked", kChunkedHead + "5;ext=1\r\nhello\r\n0\r\n\r\n", "hello", false, kNext},
        BodyCase{"ChunkedHexSizes",
                 kChunkedHead + "A\r\n0123456789\r\n00000000000000000001\r\n!\r\n0\r\n\r\n",
                 "0123456789!", false, kNext},
        BodyCase{"ChunkedLarge", kChunkedHead + "2717\r\n" + kBig + "\r\n0\r\n\r\n", kBig, false,
                 kNext},
        // The two bytes after a chunk's data are skipped whatever they are.
        BodyCase{"ChunkEndingNotChecked", kChunkedHead + "2\r\nokXY1\r\n!\r\n0\r\n\r\n", "ok!",
                 false, kNext},
        BodyCase{"ChunkedNameCase",
                 "HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", "ok",
                 false, kNext},
        BodyCase{"ChunkedBeatsLength",
                 "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "2\r\nok\r\n0\r\n\r\n",
                 "ok", false, kNext},
        BodyCase{"ChunkedValueIsExact",
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\nContent-Length: 3\r\n\r\n"
                 "2\r\n",
                 "2\r\n", false, "ok"},
        BodyCase{"ChunkedTrailers",
                 kChunkedHead + "2\r\nok\r\n0\r\nExpires: never\r\nX-Sum: 1\r\n\r\n", "ok", false,
                 kNext},
        BodyCase{"ChunkedClosedAfterLast", kChunkedHead + "2\r\nok\r\n0\r\n", "ok", true, ""},
        BodyCase{"Http10ToClose", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\n" + kBig, kBig,
                 true, ""},
        BodyCase{"Http11NoConnectionToClose", "HTTP/1.1 200 OK\r\n\r\n" + std::string(8000, 'x'),
                 std::string(8000, 'x'), true, ""},
        BodyCase{"CloseToClose", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it",
                 "all of it", true, ""},
        BodyCase{"BlankNameIsNoLength", "HTTP/1.1 200 OK\r\n Content-Length: 2\r\n\r\nabcd", "abcd",
                 true, ""},
        BodyCase{"KeepAliveUnframed", "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n", "",
                 false, "not a body"},
        // Values are compared exactly: "Close" is not "close".
        BodyCase{"CapitalCloseUnframed", "HTTP/1.1 200 OK\r\nConnection: Close\r\n\r\n", "", false,
                 "not a body"},
        BodyCase{"CloseAfterLength",
                 "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n"
                 "\r\nok",
                 "ok", true, "never read"},
        BodyCase{"NoContent", "HTTP/1.1 204 No Content\r\n\r\n", "", false, "not a body"},
        BodyCase{"NotModified", "HTTP/1.1 304 Not Modified\r\nContent-Length: 3\r\n\r\nold", "old",
                 false, kNext}),
    [](const testing::TestParamInfo<BodyCase>& row) { return row.param.name; });

std::string found(std::string_view location, std::string_view extra = "") {
  return "HTTP/1.1 302 Found\r\nLocation: " + std::string(location) + "\r\nContent-Length: 4\r\n" +
         std::string(extra) + "\r\nmove";
}

std::string get(std::string_view target, std::string_view host) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n" + kHead;
}

TEST(RedirectTest, FollowsFiveAndReturnsTheSixthReply) {
  std::string script;
  for (int i = 1; i <= 6; ++i) script += found("/r" + std::to_string(i));
  script += ok("never");
  ScriptedClient scripted({script});
  EXPECT_EQ(scripted.fetch("http://srv/"), "move");
  ASSERT_EQ(scripted.openCount(), 1u);
  EXPECT_EQ(scripted.opened(0).sent, get("/", "srv") + get("/r1", "srv") + get("/r2", "srv") +
                                         get("/r3", "srv") + get("/r4", "srv") + get("/r5", "srv"));
}

TEST(RedirectTest, EveryRedirectStatusIsFollowed) {
  for (const char* status :
       {"301 Moved", "302 Found", "303 See Other", "307 Temporary", "308 Permanent"}) {
    ScriptedClient scripted({"HTTP/1.1 " + std::string(status) +
                             "\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n" + ok("done")});
    EXPECT_EQ(scripted.fetch("http://srv/"), "done") << status;
  }
  ScriptedClient notFollowed(
      {"HTTP/1.1 300 Choices\r\nLocation: /next\r\nContent-Length: 1\r\n"
       "\r\nc"});
  EXPECT_EQ(notFollowed.fetch("http://srv/"), "c");
}

TEST(RedirectTest, ErrorStatusAfterRedirectStillFails) {
  // A final 404 after redirects is still an error.
  ScriptedClient scripted({found("/a") + "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"});
  base::ErrorRecord error = failureOf(scripted, "http://srv/");
  EXPECT_EQ(error.kind, base::kind::HttpRequestError);
  EXPECT_EQ(error.message, "404 Not Found");
}

struct LocationCase {
  const char* location;
  const char* sentSecond;  // request bytes on the second connection, or "" for reuse
  std::string sentFirstExtra;
  int port;
  bool tls;
  const char* host;
};

void PrintTo(const LocationCase& c, std::ostream* os) {
  *os << c.location;
}

class LocationTest : public testing::TestWithParam<LocationCase> {};

TEST_P(LocationTest, RequestsTheTarget) {
  const LocationCase& c = GetParam();
  ScriptedClient scripted({found(c.location) + ok("first"), ok("second")});
  std::string body = scripted.fetch("https://me:pw@srv/x?y#z");
  std::string first = get("/x?y", "srv");
  if (*c.sentSecond == '\0') {
    EXPECT_EQ(body, "first");
    ASSERT_EQ(scripted.openCount(), 1u);
    EXPECT_EQ(scripted.opened(0).sent, first + c.sentFirstExtra);
    return;
  }
  EXPECT_EQ(body, "second");
  ASSERT_EQ(scripted.openCount(), 2u);
  EXPECT_EQ(scripted.opened(0).sent, first);
  EXPECT_TRUE(scripted.opened(0).closed);
  EXPECT_EQ(scripted.opened(1).sent, std::string(c.sentSecond) + kHead);
  EXPECT_EQ(scripted.opened(1).port, c.port);
  EXPECT_EQ(scripted.opened(1).tls, c.tls);
  EXPECT_EQ(scripted.opened(1).host, c.host);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, LocationTest,
    testing::Values(LocationCase{"/next", "", get("/next", "srv"), 0, false, ""},
                    LocationCase{"next", "", get("/next", "srv"), 0, false, ""},
                    LocationCase{"/a/../b/./c?q=1#f", "", get("/a/../b/./c?q=1", "srv"), 0, false,
                                 ""},
                    LocationCase{"https://srv/same", "", get("/same", "srv"), 0, false, ""},
                    LocationCase{"https://other@srv/user", "", get("/user", "srv"), 0, false, ""},
                    LocationCase{"http://srv/plain", "GET /plain HTTP/1.1\r\nHost: srv\r\n", "", 80,
                                 false, "srv"},
                    LocationCase{"HTTPS://srv/caps", "GET /caps HTTP/1.1\r\nHost: srv\r\n", "", 443,
                                 true, "srv"},
                    LocationCase{"https://SRV/caps", "GET /caps HTTP/1.1\r\nHost: SRV\r\n", "", 443,
                                 true, "SRV"},
                    LocationCase{"https://srv:443/port", "GET /port HTTP/1.1\r\nHost: srv:443\r\n",
                                 "", 443, true, "srv"},
                    LocationCase{"http://other:81", "GET / HTTP/1.1\r\nHost: other:81\r\n", "", 81,
                                 false, "other"}));

TEST(ReuseTest, SameHostSchemeAndPortShareOneConnection) {
  ScriptedClient scripted({ok("a") + ok("b") + ok("c"), ok("d")});
  EXPECT_EQ(scripted.fetch("http://srv/a"), "a");
  EXPECT_EQ(scripted.fetch("http://srv/b?x"), "b");
  EXPECT_EQ(scripted.fetch("http://u@srv/c#f"), "c");
  EXPECT_EQ(scripted.openCount(), 1u);
  EXPECT_EQ(scripted.fetch("http://srv:80/d"), "d");
  ASSERT_EQ(scripted.openCount(), 2u);
  EXPECT_TRUE(scripted.opened(0).closed);
  EXPECT_FALSE(scripted.opened(1).closed);
  closeWebClient(scripted.client());
  EXPECT_TRUE(scripted.opened(1).closed);
  EXPECT_FALSE(scripted.client().connected);
  closeWebClient(scripted.client());
}

TEST(ReuseTest, ClosedReplyForcesANewConnection) {
  struct Case {
    const char* name;
    std::string firstReply;
  };
  for (const Case& c : {
           Case{"close", found("/n", "Connection: close\r\n")},
           Case{"to end", "HTTP/1.1 302 Found\r\nLocation: /n\r\n\r\nall"},
           Case{"1.0 to end", "HTTP/1.0 302 Found\r\nLocation: /n\r\n\r\n"},
       }) {
    ScriptedClient scripted({c.firstReply + "ignored", ok("fresh")});
    EXPECT_EQ(scripted.fetch("http://srv/"), "fresh") << c.name;
    ASSERT_EQ(scripted.openCount(), 2u) << c.name;
    EXPECT_TRUE(scripted.opened(0).closed) << c.name;
    EXPECT_EQ(scripted.opened(1).sent, get("/n", "srv")) << c.name;
  }
}

TEST(ReuseTest, TrailersDoNotLeakIntoTheNextReply) {
  ScriptedClient scripted({kChunkedHead + "3\r\none\r\n0\r\nX-Check: abc\r\n\r\n" + ok("two")});
  EXPECT_EQ(scripted.fetch("http://srv/1"), "one");
  EXPECT_EQ(scripted.fetch("http://srv/2"), "two");
  EXPECT_EQ(scripted.openCount(), 1u);
}

}  // namespace
}  // namespace fetch
