#include "fetch/web_client.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "fetch/failures.h"
#include "support/memory_source.h"
#include "support/raised.h"

namespace fetch {
namespace {

using testing_support::MemoryPeer;
using testing_support::MemorySource;

// The end of every request head; the user-agent line carries the product
// token as servers see it.
constexpr char kHead[] =
    "Connection: Keep-Alive\r\n"
    "user-agent: Scrap scrapfetch/1.0\r\n"
    "\r\n";

// What one opened connection was asked for, and what it was sent.
struct Opened {
  std::string host;
  int port = 0;
  bool tls = false;
  MemoryPeer peer;  // the end of its replies is the peer closing the connection
};

// A client whose connections play the given scripts, one per connection, in
// the order they are opened.
class ScriptedClient {
 public:
  explicit ScriptedClient(std::vector<std::string> scripts, HeaderTable extra = newHeaderTable(),
                          std::string agent = std::string(kProductToken))
      : scripts_(scripts.begin(), scripts.end()) {
    client_ = makeWebClient(std::move(agent), kRedirectLimit, nullptr, std::nullopt, kNoWaitLimit,
                            std::move(extra),
                            [this](const std::string& host, int port, bool tls, TlsContext*) {
                              auto log = std::make_unique<Opened>();
                              log->host = host;
                              log->port = port;
                              log->tls = tls;
                              if (!scripts_.empty()) {
                                log->peer.replies = std::move(scripts_.front());
                                scripts_.pop_front();
                              }
                              log->peer.piece = piece_;
                              if (std::exchange(resetNext_, false)) {
                                log->peer.ending = MemoryPeer::Ending::reset;
                              }
                              opened_.push_back(std::move(log));
                              return std::make_unique<MemorySource>(opened_.back()->peer);
                            });
  }

  std::string fetch(std::string_view url) { return std::string(fetchPage(*client_, url).view()); }
  WebClient& client() { return *client_; }
  const Opened& opened(std::size_t i) const { return *opened_.at(i); }
  std::size_t openCount() const { return opened_.size(); }
  // Every later connection delivers at most this many bytes per read.
  void cutReadsAt(std::size_t piece) { piece_ = piece; }
  // The next connection ends its script with a reset.
  void resetNextAtEnd() { resetNext_ = true; }

 private:
  std::deque<std::string> scripts_;
  std::vector<std::unique_ptr<Opened>> opened_;
  std::size_t piece_ = SIZE_MAX;
  bool resetNext_ = false;
  std::unique_ptr<WebClient> client_;
};

// The read sizes a reply is replayed with: whole, and cut small. Reads of 3
// bytes end inside every line ending; over megabytes they only repeat one
// copy millions of times (minutes under the sanitizer), so a large reply is
// cut into pieces of a prime size below the reader's 4000-byte buffer instead,
// which end at a new place of it on every read.
std::vector<std::size_t> readSizesFor(const std::string& reply) {
  constexpr std::size_t kSmallReply = 64 * 1024;
  constexpr std::size_t kTinyPiece = 3;
  constexpr std::size_t kLargePiece = 997;
  return {SIZE_MAX, reply.size() <= kSmallReply ? kTinyPiece : kLargePiece};
}

base::ErrorRecord failureOf(ScriptedClient& scripted, std::string_view url) {
  return testing_support::raised([&] { scripted.fetch(url); });
}

std::string ok(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

std::string get(std::string_view target, std::string_view host) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n" + kHead;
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
  EXPECT_EQ(opened.peer.sent, std::string(c.requestLine) + "\r\n" + c.hostLine + "\r\n" + kHead);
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
        HeadCase{"hTTp://srv/x", "GET /x HTTP/1.1", "Host: srv", 80, false, "srv"},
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
  EXPECT_EQ(scripted.opened(0).peer.sent,
            "GET / HTTP/1.1\r\nConnection: Keep-Alive\r\nuser-agent: custom\r\n"
            "host: elsewhere\r\n\r\n");

  ScriptedClient anonymous({ok("")}, newHeaderTable(), "");
  anonymous.fetch("http://srv/");
  EXPECT_EQ(anonymous.opened(0).peer.sent,
            "GET / HTTP/1.1\r\nHost: srv\r\nConnection: Keep-Alive\r\n\r\n");
}

const std::string kNeverOpened = "never opened";

struct FailureCase {
  const char* name;
  const char* url;
  std::string reply;  // kNeverOpened: the fetch must fail before connecting
  base::Failure expected;
  std::string detail = {};
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class FetchFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(FetchFailureTest, RaisesKindAndMessage) {
  const FailureCase& c = GetParam();
  for (std::size_t piece : readSizesFor(c.reply)) {
    ScriptedClient scripted({c.reply});
    scripted.cutReadsAt(piece);
    base::ErrorRecord error = failureOf(scripted, c.url);
    EXPECT_EQ(error.kind, c.expected.kind) << piece;
    EXPECT_EQ(error.message, base::messageOf(c.expected, c.detail)) << piece;
    // A request on a new connection is never sent twice.
    if (c.reply == kNeverOpened) {
      EXPECT_EQ(scripted.openCount(), 0u);
      continue;
    }
    ASSERT_EQ(scripted.openCount(), 1u) << piece;
    EXPECT_EQ(scripted.opened(0).peer.sent, get("/", "srv")) << piece;
  }
}

const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string kFound = "HTTP/1.1 302 Found\r\nContent-Length: 0\r\n";
// A head line of exactly the reader's limit, whose tail would have read as a
// header of its own.
const std::string kLineAtLimit = "X-Long: " + std::string(kMaxLineLength - 8, 'a');
// More head bytes than a reply may hold, all under one name.
std::string headOverLimit() {
  std::string head = "HTTP/1.1 200 OK\r\n";
  const std::string line = "X-Same: " + std::string(1000, 'v') + "\r\n";
  while (head.size() < 17 * 1024 * 1024) head += line;
  return head + "\r\n";
}

INSTANTIATE_TEST_SUITE_P(
    Table, FetchFailureTest,
    testing::Values(
        FailureCase{"NoScheme", "srv/page", kNeverOpened, failure::noScheme},
        FailureCase{"LeadingBlank", " http://srv/", kNeverOpened, failure::noScheme},
        FailureCase{"EmptyUrl", "", kNeverOpened, failure::noScheme},
        FailureCase{"EmptySchemeBeforeColon", ":80/x", kNeverOpened, failure::noScheme},
        // Any other scheme would go out as plain HTTP to port 80.
        FailureCase{"Ftp", "ftp://srv/x", kNeverOpened, failure::unsupportedScheme, "ftp"},
        FailureCase{"SchemeAsWritten", "FTP://srv/", kNeverOpened, failure::unsupportedScheme,
                    "FTP"},
        FailureCase{"Mailto", "mailto:me@srv", kNeverOpened, failure::unsupportedScheme, "mailto"},
        // A host and port without a scheme read as the scheme "localhost".
        FailureCase{"HostPortWithoutScheme", "localhost:8080/page.html", kNeverOpened,
                    failure::unsupportedScheme, "localhost"},
        FailureCase{"NoHost", "http:///page.html", kNeverOpened, failure::noHost},
        FailureCase{"NoHostHttps", "https:", kNeverOpened, failure::noHost},
        FailureCase{"NoHostOpaque", "http:srv/x", kNeverOpened, failure::noHost},
        FailureCase{"OnlyUserInformation", "http://me@/x", kNeverOpened, failure::noHost},
        FailureCase{"PortLetters", "http://srv:abc/", kNeverOpened, failure::invalidInteger, "abc"},
        FailureCase{"PortTrailingUnderscore", "http://srv:80_/", kNeverOpened,
                    failure::invalidInteger, "80_"},
        FailureCase{"PortLeadingUnderscore", "http://srv:_80/", kNeverOpened,
                    failure::invalidInteger, "_80"},
        FailureCase{"PortSignOnly", "http://srv:-/", kNeverOpened, failure::invalidInteger, "-"},
        FailureCase{"PortBeyond64Bits", "http://srv:9223372036854775808/", kNeverOpened,
                    failure::integerOutOfRange},
        FailureCase{"PortBeyond16Bits",
                    "http://srv:65616/",
                    kNeverOpened,
                    {base::kind::RangeDefect, "value out of range: 65616 notin 0 .. 65535"}},
        FailureCase{"PortNegative",
                    "http://srv:-1/",
                    kNeverOpened,
                    {base::kind::RangeDefect, "value out of range: -1 notin 0 .. 65535"}},
        FailureCase{"ClosedAtOnce", "http://srv/", "", failure::closedBeforeReply},
        FailureCase{"ClosedInHead", "http://srv/", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n",
                    failure::closedBeforeReply},
        FailureCase{"NotHttp", "http://srv/", "FTP/1.1 200 OK\r\n\r\n", failure::invalidVersion,
                    "FTP/1.1 200 OK"},
        FailureCase{"Version2", "http://srv/", "HTTP/2 200 OK\r\n\r\n",
                    failure::unsupportedVersion},
        FailureCase{"VersionOnly", "http://srv/", "HTTP/\r\n\r\n", failure::unsupportedVersion},
        FailureCase{"HeaderLineAtLimit", "http://srv/",
                    "HTTP/1.1 200 OK\r\n" + kLineAtLimit + "Transfer-Encoding: chunked\r\n\r\n",
                    failure::invalidHeaders},
        FailureCase{"StatusLineAtLimit", "http://srv/",
                    "HTTP/1.1 200 " + std::string(kMaxLineLength - 13, 'k') + "\r\n\r\n",
                    failure::invalidHeaders},
        FailureCase{"HeadOverSixteenMebibytes", "http://srv/", headOverLimit(),
                    failure::tooManyHeaders},
        FailureCase{"InterimBeforeNotFound", "http://srv/",
                    "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"
                    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
                    failure::httpError, "404 Not Found"},
        // The client never asks to switch protocols.
        FailureCase{"SwitchingProtocols", "http://srv/",
                    "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: x\r\n\r\n"
                    "other protocol",
                    failure::unexpectedSwitch},
        FailureCase{"SwitchingAfterInterim", "http://srv/",
                    "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 101 Switching Protocols\r\n\r\n",
                    failure::unexpectedSwitch},
        FailureCase{"ClosedAfterInterim", "http://srv/", "HTTP/1.1 100 Continue\r\n\r\n",
                    failure::closedBeforeReply},
        // A CR that another reader takes for a line end would add a header
        // (the empty page) or end the head (the page EVIL and the real head).
        FailureCase{"LoneCrAddsAHeader", "http://srv/",
                    "HTTP/1.1 200 OK\r\nX-Echo: a\rContent-Length: 0\r\n\r\n<p>page</p>",
                    failure::invalidHeaders},
        FailureCase{"TwoCrsEndTheHead", "http://srv/",
                    "HTTP/1.1 200 OK\r\nX-Echo: a\r\rEVIL\r\nContent-Length: 4\r\n\r\npage",
                    failure::invalidHeaders},
        FailureCase{"CrBeforeCrLf", "http://srv/",
                    "HTTP/1.1 200 OK\r\nX-Echo: a\r\r\nContent-Length: 0\r\n\r\n",
                    failure::invalidHeaders},
        FailureCase{"LoneCrInStatusLine", "http://srv/", "HTTP/1.1 200 OK\rContent-Length: 1\n\nx",
                    failure::invalidHeaders},
        FailureCase{"LoneCrInInterimHead", "http://srv/",
                    "HTTP/1.1 103 Early Hints\r\nLink: a\rb\r\n\r\n" + ok("page"),
                    failure::invalidHeaders},
        FailureCase{"LoneCrInTrailer", "http://srv/",
                    kChunkedHead + "2\r\nok\r\n0\r\nX-Sum: a\rb\r\n\r\n", failure::invalidHeaders},
        // Without its final empty line, the next reply's head would pass for
        // trailers.
        FailureCase{"TrailerWithoutColon", "http://srv/", kChunkedHead + "0\r\nnocolon\r\n\r\n",
                    failure::invalidHeaders},
        FailureCase{"TrailerWithoutName", "http://srv/", kChunkedHead + "0\r\n: v\r\n\r\n",
                    failure::invalidHeaders},
        FailureCase{"TrailerIsAStatusLine", "http://srv/",
                    kChunkedHead + "2\r\nok\r\n0\r\n" + ok("EVIL"), failure::invalidHeaders},
        FailureCase{"TrailerLineAtLimit", "http://srv/",
                    kChunkedHead + "0\r\n" + kLineAtLimit + "X: y\r\n\r\n",
                    failure::invalidHeaders},
        FailureCase{"TrailersOverSixteenMebibytes", "http://srv/",
                    kChunkedHead + "0\r\n" + headOverLimit().substr(17), failure::tooManyHeaders},
        FailureCase{"LoneCrInChunkSize", "http://srv/", kChunkedHead + "2\r3\r\nok\r\n0\r\n\r\n",
                    failure::invalidChunkSize, "2\r3"},
        FailureCase{"LoneCrInChunkExtension", "http://srv/",
                    kChunkedHead + "2;a\rb\r\nok\r\n0\r\n\r\n", failure::invalidChunkSize,
                    "2;a\rb"},
        FailureCase{"HeaderWithoutColon", "http://srv/", "HTTP/1.1 200 OK\r\nNoColon\r\n\r\n",
                    failure::invalidHeaders},
        FailureCase{"HeaderWithoutName", "http://srv/", "HTTP/1.1 200 OK\r\n: v\r\n\r\n",
                    failure::invalidHeaders},
        FailureCase{"LengthNoBytes", "http://srv/", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",
                    failure::disconnectedInBody},
        FailureCase{"LengthShort", "http://srv/",
                    "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\nab", failure::lengthMismatch,
                    "5000 got: 2"},
        FailureCase{"DifferingLengthLines", "http://srv/",
                    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 5\r\n\r\nabcde",
                    failure::invalidHeaders},
        FailureCase{"DifferingLengthsInAList", "http://srv/",
                    "HTTP/1.1 200 OK\r\nContent-Length: 5, 2\r\n\r\nabcde",
                    failure::invalidHeaders},
        FailureCase{"LengthBesideANonNumber", "http://srv/",
                    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: two\r\n\r\nab",
                    failure::invalidHeaders},
        FailureCase{"LengthListWithAnEmptyItem", "http://srv/",
                    "HTTP/1.1 200 OK\r\nContent-Length: 2,\r\n\r\nab", failure::invalidHeaders},
        // Signs and underscores pass the integer rule, but other readers take
        // another length or none, and the bytes between would be a reply.
        FailureCase{"LengthNegative", "http://srv/",
                    "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nhello", failure::invalidHeaders},
        FailureCase{"LengthPlusSign", "http://srv/",
                    "HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\nhello", failure::invalidHeaders},
        FailureCase{"LengthUnderscore", "http://srv/",
                    "HTTP/1.1 200 OK\r\nContent-Length: 1_0\r\n\r\nhelloworld",
                    failure::invalidHeaders},
        FailureCase{"LengthNegativeZero", "http://srv/",
                    "HTTP/1.1 200 OK\r\nContent-Length: -0\r\n\r\n", failure::invalidHeaders},
        FailureCase{"LengthSignedRepeated", "http://srv/",
                    "HTTP/1.1 200 OK\r\nContent-Length: -5\r\nContent-Length: -5\r\n\r\n",
                    failure::invalidHeaders},
        FailureCase{"LengthNegativeHuge", "http://srv/",
                    "HTTP/1.1 200 OK\r\nContent-Length: -99999999999999999999\r\n\r\n",
                    failure::integerOutOfRange},
        FailureCase{"LengthSignOnly", "http://srv/", "HTTP/1.1 200 OK\r\nContent-Length: -\r\n\r\n",
                    failure::invalidInteger, "-"},
        FailureCase{"LengthLetters", "http://srv/",
                    "HTTP/1.1 200 OK\r\nContent-Length: 12a\r\n\r\n", failure::invalidInteger,
                    "12a"},
        FailureCase{"LengthHuge", "http://srv/",
                    "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
                    failure::integerOutOfRange},
        FailureCase{"ChunkSizeMissing", "http://srv/", kChunkedHead, failure::prematureEnd},
        FailureCase{"ChunkCut", "http://srv/", kChunkedHead + "5\r\nhel", failure::prematureEnd},
        FailureCase{"ChunkEndingCut", "http://srv/", kChunkedHead + "5\r\nhello\r",
                    failure::prematureEnd},
        FailureCase{"ChunkDataThenClose", "http://srv/", kChunkedHead + "5\r\nhello",
                    failure::prematureEnd},
        // Chunk data must end with a line end: another reader would take the
        // bytes after a size that is too small for a size line or data.
        FailureCase{"ChunkEndingOtherBytes", "http://srv/", kChunkedHead + "5\r\nhelloXY0\r\n\r\n",
                    failure::invalidChunkEnding},
        FailureCase{"ChunkSizeTwoShort", "http://srv/", kChunkedHead + "3\r\nhello\r\n0\r\n\r\n",
                    failure::invalidChunkEnding},
        FailureCase{"ChunkEndingLoneCr", "http://srv/",
                    kChunkedHead + "2\r\nok\r1\r\n!\r\n0\r\n\r\n", failure::invalidChunkEnding},
        FailureCase{"ChunkEndingTwoCrs", "http://srv/", kChunkedHead + "2\r\nok\r\r\n0\r\n\r\n",
                    failure::invalidChunkEnding},
        FailureCase{"ChunkEndingWrongThenClose", "http://srv/", kChunkedHead + "2\r\nokX",
                    failure::invalidChunkEnding},
        FailureCase{"ChunkSizeEmptyLine", "http://srv/", kChunkedHead + "\r\n",
                    failure::invalidChunkSize, "\r\n"},
        // Extensions without a size would pass for the last chunk.
        FailureCase{"ChunkSizeExtensionOnly", "http://srv/",
                    kChunkedHead + "5\r\nhello\r\n;x\r\n5\r\nworld\r\n0\r\n\r\n",
                    failure::invalidChunkSize, ";x"},
        FailureCase{"ChunkSizeSemicolonOnly", "http://srv/", kChunkedHead + ";\r\n\r\n",
                    failure::invalidChunkSize, ";"},
        FailureCase{"ChunkSizeJunk", "http://srv/", kChunkedHead + "5 \r\nhello\r\n",
                    failure::invalidChunkSize, "5 "},
        FailureCase{"ChunkSize17Digits", "http://srv/", kChunkedHead + "10000000000000005\r\n",
                    failure::invalidChunkSize, "10000000000000005"},
        // Sixteen digits that would turn negative and pass for the last chunk.
        FailureCase{"ChunkSizeSignBit", "http://srv/", kChunkedHead + "ffffffffffffffff\r\n",
                    failure::invalidChunkSize, "ffffffffffffffff"},
        FailureCase{"RedirectWithoutLocation", "http://srv/", kFound + "\r\n",
                    failure::locationExpected},
        FailureCase{"RedirectBlankLocation", "http://srv/", kFound + "Location:  \t \r\n\r\n",
                    failure::locationExpected},
        FailureCase{"RedirectNoScheme", "http://srv/", kFound + "Location: //other/p\r\n\r\n",
                    failure::noScheme},
        FailureCase{"RedirectToFtp", "http://srv/", kFound + "Location: ftp://srv/x\r\n\r\n",
                    failure::unsupportedScheme, "ftp"},
        FailureCase{"RedirectWithoutHost", "http://srv/", kFound + "Location: https://\r\n\r\n",
                    failure::noHost},
        FailureCase{"RedirectQueryOnly", "http://srv/", kFound + "Location: ?q\r\n\r\n",
                    failure::noScheme},
        FailureCase{"NotFound", "http://srv/",
                    "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", failure::httpError,
                    "404 Not Found"},
        FailureCase{"ServerError", "http://srv/", "HTTP/1.0 500 Internal  Server Error \r\n\r\n",
                    failure::httpError, "500 Internal  Server Error "},
        FailureCase{"StatusTwoCharacters",
                    "http://srv/",
                    "HTTP/1.1 OK\r\n\r\n",
                    {base::kind::IndexDefect, "index 2 not in 0 .. 1"}},
        FailureCase{"StatusEmpty",
                    "http://srv/",
                    "HTTP/1.1 \r\n\r\n",
                    {base::kind::IndexDefect, "index out of bounds, the container is empty"}},
        FailureCase{"HeadStartsEmpty",
                    "http://srv/",
                    "\r\nHTTP/1.1 200 OK\r\n\r\n",
                    {base::kind::IndexDefect, "index out of bounds, the container is empty"}},
        FailureCase{"StatusTwoDigits", "http://srv/", "HTTP/1.1 20 OK\r\n\r\n",
                    failure::invalidInteger, "20 "},
        // The integer rule reads these, but no other reader takes them for
        // the same code, or for a code at all.
        FailureCase{"StatusNegative", "http://srv/", "HTTP/1.1 -12 x\r\n\r\n",
                    failure::invalidStatusCode},
        FailureCase{"StatusFourDigits", "http://srv/",
                    "HTTP/1.1 2040 OK\r\nContent-Length: 5\r\n\r\nhello",
                    failure::invalidStatusCode},
        FailureCase{"StatusPlusSign", "http://srv/", "HTTP/1.1 +01 OK\r\nContent-Length: 0\r\n\r\n",
                    failure::invalidStatusCode},
        FailureCase{"StatusUnderscoreReadAs41", "http://srv/",
                    "HTTP/1.1 4_10 Gone\r\nContent-Length: 0\r\n\r\n", failure::invalidStatusCode},
        FailureCase{"StatusUnderscoreReadAs20", "http://srv/",
                    "HTTP/1.1 2_00 OK\r\nContent-Length: 0\r\n\r\n", failure::invalidStatusCode},
        FailureCase{"StatusLetterAfterDigits", "http://srv/",
                    "HTTP/1.1 200x\r\nContent-Length: 0\r\n\r\n", failure::invalidStatusCode},
        FailureCase{"StatusBelow100", "http://srv/", "HTTP/1.1 004 OK\r\nContent-Length: 0\r\n\r\n",
                    failure::invalidStatusCode},
        FailureCase{"StatusZero", "http://srv/", "HTTP/1.1 000\r\n\r\n",
                    failure::invalidStatusCode},
        // Never skipped as a 100: its body would be taken for the reply.
        FailureCase{"InterimFourDigits", "http://srv/", "HTTP/1.1 1000 X\r\n\r\n" + ok("EVIL"),
                    failure::invalidStatusCode},
        FailureCase{"InterimThenFourDigits", "http://srv/",
                    "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 1030 X\r\n\r\n" + ok("EVIL"),
                    failure::invalidStatusCode},
        FailureCase{"StatusFourDigitsAbove599",
                    "http://srv/",
                    "HTTP/1.1 6000 x\r\n\r\n",
                    {base::kind::RangeDefect, "value out of range: 600 notin 0 .. 599"}},
        FailureCase{"StatusAbove599",
                    "http://srv/",
                    "HTTP/1.1 600 x\r\n\r\n",
                    {base::kind::RangeDefect, "value out of range: 600 notin 0 .. 599"}}),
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
  EXPECT_EQ(error.message, base::messageOf(failure::tooManyHeaders));

  // Trailers have a table of their own, under the same limit.
  std::string trailers = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n";
  for (int i = 1; i <= 10000; ++i) trailers += "T-" + std::to_string(i) + ": v\r\n";
  ScriptedClient trailersAtLimit({trailers + "\r\n"});
  EXPECT_EQ(trailersAtLimit.fetch("http://srv/"), "");
  ScriptedClient trailersOverLimit({trailers + "One-More: v\r\n\r\n"});
  error = failureOf(trailersOverLimit, "http://srv/");
  EXPECT_EQ(error.message, base::messageOf(failure::tooManyHeaders));
}

// A failed fetch leaves the connection as the failure found it; closing the
// client, as the flow does next, closes it once.
TEST(FetchFailureTest, ConnectionIsLeftForTheClientToClose) {
  for (std::string reply :
       {std::string(), std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n")}) {
    ScriptedClient scripted({reply});
    failureOf(scripted, "http://srv/");
    EXPECT_TRUE(scripted.client().connected());
    closeWebClient(scripted.client());
    EXPECT_TRUE(scripted.opened(0).peer.closed);
    EXPECT_FALSE(scripted.client().connected());
    closeWebClient(scripted.client());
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
  for (std::size_t piece : readSizesFor(c.reply + c.leftOver)) {
    ScriptedClient scripted({c.reply + c.leftOver});
    scripted.cutReadsAt(piece);
    EXPECT_EQ(scripted.fetch("http://srv/"), c.body) << piece;
    ASSERT_EQ(scripted.openCount(), 1u) << piece;
    const Opened& opened = scripted.opened(0);
    EXPECT_EQ(opened.peer.sent, get("/", "srv")) << piece;
    EXPECT_EQ(opened.peer.closed, c.closed) << piece;
    EXPECT_EQ(scripted.client().connected(), !c.closed) << piece;
    // Bytes read ahead into the line buffer are still unread; a closed
    // connection reads nothing more anyway.
    if (c.closed) continue;
    std::size_t consumed = static_cast<std::size_t>(scripted.client().connection->consumed());
    EXPECT_EQ(opened.peer.replies.substr(consumed), c.leftOver) << piece;
  }
}

const std::string kNext = "HTTP/1.1 200 OK\r\n";
const std::string kBig(10007, 'b');
const std::string kBeyondReservation = [] {
  std::string bytes(16 * 1024 * 1024 + 5, 'r');
  for (std::size_t i = 0; i < bytes.size(); i += 4093) bytes[i] = static_cast<char>('a' + i % 26);
  return bytes;
}();

INSTANTIATE_TEST_SUITE_P(
    Framing, BodyTest,
    testing::Values(
        BodyCase{"Length", ok("hello"), "hello", false, kNext},
        BodyCase{"LengthZero", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "", false, kNext},
        BodyCase{"LengthLeadingZeros", "HTTP/1.1 200 OK\r\nContent-Length: 005\r\n\r\nhello",
                 "hello", false, kNext},
        BodyCase{"LengthTrimmed", "HTTP/1.1 200 OK\r\ncontent-LENGTH: \t 3 \v\f\r\n\r\nabc", "abc",
                 false, "def"},
        // Every value on every line, each once however often it repeats.
        BodyCase{"EqualLengthsCountAsOne",
                 "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2 ,2\r\n\r\nab", "ab",
                 false, "cde"},
        // Two spellings of one number declare one length.
        BodyCase{"LengthSpelledTwoWays",
                 "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 002\r\n\r\nab", "ab",
                 false, "cde"},
        BodyCase{"LargeLength", "HTTP/1.1 200 OK\r\nContent-Length: 10007\r\n\r\n" + kBig, kBig,
                 false, kNext},
        // Past the first reservation and the first mapping, both grow.
        BodyCase{"LengthBeyondTheReservation",
                 "HTTP/1.1 200 OK\r\nContent-Length: 16777221\r\n\r\n" + kBeyondReservation,
                 kBeyondReservation, false, kNext},
        BodyCase{"ToCloseBeyondTheFirstMapping",
                 "HTTP/1.1 200 OK\r\n\r\n" + kBeyondReservation.substr(0, 1'000'003),
                 kBeyondReservation.substr(0, 1'000'003), true, ""},
        BodyCase{"LfOnlyLines", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", "ok", false, kNext},
        BodyCase{"LowerCaseVersion", "http/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok", true,
                 kNext},
        BodyCase{"StatusCodeOnly", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", "ok", false,
                 kNext},
        BodyCase{"TabAfterStatusCode", "HTTP/1.1 200\tOK\r\nContent-Length: 2\r\n\r\nok", "ok",
                 false, kNext},
        BodyCase{"BlanksBeforeStatus", "HTTP/1.1 \t\v 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok",
                 false, kNext},
        BodyCase{"Chunked", kChunkedHead + "5;ext=1\r\nhello\r\n0\r\n\r\n", "hello", false, kNext},
        BodyCase{"ChunkedHexSizes",
                 kChunkedHead + "A\r\n0123456789\r\n00000000000000000001\r\n!\r\n0\r\n\r\n",
                 "0123456789!", false, kNext},
        BodyCase{"ChunkedLarge", kChunkedHead + "2717\r\n" + kBig + "\r\n0\r\n\r\n", kBig, false,
                 kNext},
        // A lone LF ends chunk data as it ends every line.
        BodyCase{"ChunkEndingLoneLf", kChunkedHead + "2\r\nok\n1\r\n!\n0\r\n\r\n", "ok!", false,
                 kNext},
        BodyCase{"ChunkedNameCase",
                 "HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", "ok",
                 false, kNext},
        // A reply framed both ways is read by its chunks, and its connection
        // carries nothing more.
        BodyCase{"ChunkedBeatsLength",
                 "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "2\r\nok\r\n0\r\n\r\n",
                 "ok", true, kNext},
        BodyCase{"ChunkedValueIgnoresCase",
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\nContent-Length: 3\r\n\r\n"
                 "2\r\nok\r\n0\r\n\r\n",
                 "ok", true, kNext},
        BodyCase{"ChunkedIgnoresAnyLength",
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: x, 7\r\n\r\n"
                 "2\r\nok\r\n0\r\n\r\n",
                 "ok", true, kNext},
        BodyCase{"ChunkedLastOfTheCodings",
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip ,chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
                 "ok", false, kNext},
        // Codings whose last is not chunked end only with the connection,
        // whatever length is declared beside them.
        BodyCase{"ChunkedNotLastRunsToTheClose",
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\nContent-Length: 3\r\n\r\n"
                 "2\r\nok",
                 "2\r\nok", true, ""},
        // The codings of all lines form one list, in order.
        BodyCase{"CodingLinesJoinedChunkedLast",
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n"
                 "\r\n2\r\nok\r\n0\r\n\r\n",
                 "ok", false, kNext},
        BodyCase{"CodingLinesJoinedChunkedFirst",
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n"
                 "\r\n2\r\nok\r\n0\r\n\r\n",
                 "2\r\nok\r\n0\r\n\r\n", true, ""},
        // Empty items name no coding: chunked stays the last one.
        BodyCase{"EmptyCodingLineAfterChunked",
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: \r\n\r\n"
                 "5\r\nhello\r\n0\r\n\r\n",
                 "hello", false, kNext},
        BodyCase{
            "EmptyCodingItemsAfterChunked",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: , chunked,, \r\n\r\n5\r\nhello\r\n0\r\n\r\n",
            "hello", false, kNext},
        // A coding field still makes any length count for nothing.
        BodyCase{"OnlyEmptyCodingsRunToTheClose",
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: ,\r\nContent-Length: 2\r\n\r\nok, and more",
                 "ok, and more", true, ""},
        BodyCase{"HeaderLineBelowLimit",
                 "HTTP/1.1 200 OK\r\n" + kLineAtLimit.substr(1) + "\r\nContent-Length: 2\r\n\r\nok",
                 "ok", false, kNext},
        BodyCase{"InterimRepliesSkipped",
                 "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" +
                     ok("page"),
                 "page", false, kNext},
        BodyCase{"Http10LengthThenClose", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok",
                 true, kNext},
        BodyCase{"Http10KeepAliveStaysOpen",
                 "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nok", "ok",
                 false, kNext},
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
        // Without framing the body runs to the close, whatever Connection says.
        BodyCase{"KeepAliveUnframedToClose",
                 "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n<p>page</p>", "<p>page</p>",
                 true, ""},
        BodyCase{"CapitalCloseToClose", "HTTP/1.1 200 OK\r\nConnection: Close\r\n\r\nall of it",
                 "all of it", true, ""},
        BodyCase{"CloseInAListAfterLength",
                 "HTTP/1.1 200 OK\r\nConnection: keep-alive, close\r\nContent-Length: 2\r\n\r\nok",
                 "ok", true, "never read"},
        BodyCase{"CloseAfterLength",
                 "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n"
                 "\r\nok",
                 "ok", true, "never read"},
        BodyCase{"NoContent", "HTTP/1.1 204 No Content\r\n\r\n", "", false, "not a body"},
        // 304 has no body either, whatever its framing; Connection still rules.
        BodyCase{"NotModifiedIgnoresLength",
                 "HTTP/1.1 304 Not Modified\r\nContent-Length: 3\r\n\r\n", "", false, kNext},
        BodyCase{"NotModifiedIgnoresChunks",
                 "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", "", false,
                 kNext},
        BodyCase{"NotModifiedUnframed", "HTTP/1.1 304 Not Modified\r\n\r\n", "", false, kNext},
        BodyCase{"NotModifiedClosing",
                 "HTTP/1.1 304 Not Modified\r\nConnection: close\r\nContent-Length: 3\r\n\r\n", "",
                 true, "old"},
        BodyCase{"NotModifiedHttp10", "HTTP/1.0 304 Not Modified\r\n\r\n", "", true, "old"}),
    [](const testing::TestParamInfo<BodyCase>& row) { return row.param.name; });

std::string found(std::string_view location, std::string_view extra = "") {
  return "HTTP/1.1 302 Found\r\nLocation: " + std::string(location) + "\r\nContent-Length: 4\r\n" +
         std::string(extra) + "\r\nmove";
}

// Five redirects are followed; the reply after them is the page, unless it
// redirects again.
TEST(RedirectTest, TheSixthReplyIsFinalUnlessItRedirects) {
  struct Case {
    std::string sixth;
    std::string page;  // when the fetch returns
    base::Failure failure = {};
    std::string detail = {};
  };
  const Case cases[] = {
      {found("/r6"), "", failure::tooManyRedirects, "302 Found"},
      {"HTTP/1.1 301 Moved  For Good \r\nLocation: /r6\r\nContent-Length: 0\r\n\r\n", "",
       failure::tooManyRedirects, "301 Moved  For Good "},
      {"HTTP/1.1 303 See Other\r\nLocation: /r6\r\nContent-Length: 0\r\n\r\n", "",
       failure::tooManyRedirects, "303 See Other"},
      {"HTTP/1.1 307\r\nLocation: /r6\r\nContent-Length: 0\r\n\r\n", "", failure::tooManyRedirects,
       "307"},
      // The status decides, with or without a Location.
      {"HTTP/1.1 308 Permanent Redirect\r\nContent-Length: 0\r\n\r\n", "",
       failure::tooManyRedirects, "308 Permanent Redirect"},
      {ok("page"), "page"},
      {"HTTP/1.1 300 Choices\r\nLocation: /r6\r\nContent-Length: 1\r\n\r\nc", "c"},
      {"HTTP/1.1 304 Not Modified\r\nLocation: /r6\r\n\r\n", ""},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "", failure::httpError,
       "404 Not Found"},
  };
  for (const Case& c : cases) {
    std::string script;
    for (int i = 1; i <= 5; ++i) script += found("/r" + std::to_string(i));
    script += c.sixth + ok("never");
    for (std::size_t piece : readSizesFor(script)) {
      ScriptedClient scripted({script});
      scripted.cutReadsAt(piece);
      if (c.failure.kind.empty()) {
        EXPECT_EQ(scripted.fetch("http://srv/"), c.page) << c.sixth << piece;
      } else {
        base::ErrorRecord error = failureOf(scripted, "http://srv/");
        EXPECT_EQ(error.kind, c.failure.kind) << c.sixth << piece;
        EXPECT_EQ(error.message, base::messageOf(c.failure, c.detail)) << c.sixth << piece;
      }
      ASSERT_EQ(scripted.openCount(), 1u);
      EXPECT_EQ(scripted.opened(0).peer.sent, get("/", "srv") + get("/r1", "srv") +
                                                  get("/r2", "srv") + get("/r3", "srv") +
                                                  get("/r4", "srv") + get("/r5", "srv"))
          << c.sixth << piece;
    }
  }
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
    EXPECT_EQ(scripted.opened(0).peer.sent, first + c.sentFirstExtra);
    return;
  }
  EXPECT_EQ(body, "second");
  ASSERT_EQ(scripted.openCount(), 2u);
  EXPECT_EQ(scripted.opened(0).peer.sent, first);
  EXPECT_TRUE(scripted.opened(0).peer.closed);
  EXPECT_EQ(scripted.opened(1).peer.sent, std::string(c.sentSecond) + kHead);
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
  EXPECT_TRUE(scripted.opened(0).peer.closed);
  EXPECT_FALSE(scripted.opened(1).peer.closed);
  closeWebClient(scripted.client());
  EXPECT_TRUE(scripted.opened(1).peer.closed);
  EXPECT_FALSE(scripted.client().connected());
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
           // A directory redirect as a small HTTP/1.0 server sends it.
           Case{"1.0 with length",
                "HTTP/1.0 301 Moved Permanently\r\nLocation: /n\r\nContent-Length: 0\r\n\r\n"},
           Case{"close among tokens", found("/n", "Connection: keep-alive, Close\r\n")},
           // HTTP/1.0 has no codings: the reply was framed for another reader.
           Case{"1.0 keep-alive with codings",
                "HTTP/1.0 302 Found\r\nLocation: /n\r\nConnection: keep-alive\r\n"
                "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
                    ok("EVIL")},
           // Its unframed body holds a reply the server never sent for /n.
           Case{
               "kept open without framing",
               "HTTP/1.1 302 Found\r\nLocation: /n\r\nConnection: keep-alive\r\n\r\n" + ok("EVIL")},
           Case{"framed both ways",
                "HTTP/1.1 302 Found\r\nLocation: /n\r\nTransfer-Encoding: chunked\r\n"
                "Content-Length: 5\r\n\r\n0\r\n\r\n" +
                    ok("EVIL")},
       }) {
    ScriptedClient scripted({c.firstReply + "ignored", ok("fresh")});
    EXPECT_EQ(scripted.fetch("http://srv/"), "fresh") << c.name;
    ASSERT_EQ(scripted.openCount(), 2u) << c.name;
    EXPECT_TRUE(scripted.opened(0).peer.closed) << c.name;
    EXPECT_EQ(scripted.opened(1).peer.sent, get("/n", "srv")) << c.name;
  }
}

TEST(ReuseTest, TrailersDoNotLeakIntoTheNextReply) {
  ScriptedClient scripted({kChunkedHead + "3\r\none\r\n0\r\nX-Check: abc\r\n\r\n" + ok("two")});
  EXPECT_EQ(scripted.fetch("http://srv/1"), "one");
  EXPECT_EQ(scripted.fetch("http://srv/2"), "two");
  EXPECT_EQ(scripted.openCount(), 1u);
}

// Two fetches in a row: the first reply's framing decides whether the second
// request may follow it on the same connection.
struct SecondFetchCase {
  const char* name;
  std::vector<std::string> scripts;  // per connection
  std::string firstBody;
  bool reused;  // both requests went on the first connection
};

void PrintTo(const SecondFetchCase& c, std::ostream* os) {
  *os << c.name;
}

class SecondFetchTest : public testing::TestWithParam<SecondFetchCase> {};

TEST_P(SecondFetchTest, GoesWhereTheFirstReplyAllows) {
  const SecondFetchCase& c = GetParam();
  const std::string a = get("/a", "srv");
  const std::string b = get("/b", "srv");
  for (std::size_t piece : {SIZE_MAX, std::size_t{3}}) {
    ScriptedClient scripted(c.scripts);
    scripted.cutReadsAt(piece);
    EXPECT_EQ(scripted.fetch("http://srv/a"), c.firstBody) << piece;
    EXPECT_EQ(scripted.fetch("http://srv/b"), "second") << piece;
    std::vector<std::string> sent;
    for (std::size_t i = 0; i < scripted.openCount(); ++i) {
      sent.push_back(scripted.opened(i).peer.sent);
    }
    std::vector<std::string> expected = {a, b};
    if (c.reused) expected = {a + b};
    EXPECT_EQ(sent, expected) << piece;
  }
}

const std::string kSecond = ok("second");

INSTANTIATE_TEST_SUITE_P(
    Table, SecondFetchTest,
    testing::Values(
        SecondFetchCase{"Length", {ok("first") + kSecond}, "first", true},
        SecondFetchCase{"NotModifiedWithLength",
                        {"HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n" + kSecond},
                        "",
                        true},
        SecondFetchCase{
            "NotModifiedChunked",
            {"HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n" + kSecond},
            "",
            true},
        SecondFetchCase{"NoContentWithLength",
                        {"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n" + kSecond},
                        "",
                        true},
        SecondFetchCase{"NotModifiedClosing",
                        {"HTTP/1.1 304 Not Modified\r\nConnection: close\r\n\r\nstale", kSecond},
                        "",
                        false},
        SecondFetchCase{
            "KeepAliveUnframed",
            {"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\nfirst" + kSecond, kSecond},
            "first" + kSecond,
            false},
        SecondFetchCase{
            "FramedBothWays",
            {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
             "5\r\nfirst\r\n0\r\n\r\n" +
                 kSecond,
             kSecond},
            "first",
            false},
        SecondFetchCase{
            "CodingLinesEndChunked",
            {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\ntransfer-encoding: chunked\r\n"
             "\r\n5\r\nfirst\r\n0\r\n\r\n" +
             kSecond},
            "first",
            true},
        SecondFetchCase{
            "EmptyCodingAfterChunked",
            {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding:\r\n\r\n"
             "5\r\nfirst\r\n0\r\n\r\n" +
             kSecond},
            "first",
            true},
        SecondFetchCase{"Http10KeepAliveLength",
                        {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\n"
                         "first" +
                         kSecond},
                        "first",
                        true},
        // HTTP/1.0 has no codings, whatever Connection asks for.
        SecondFetchCase{
            "Http10KeepAliveChunked",
            {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n"
             "\r\n5\r\nfirst\r\n0\r\n\r\n" +
                 kSecond,
             kSecond},
            "first",
            false},
        SecondFetchCase{"Http10KeepAliveNotModifiedWithCodings",
                        {"HTTP/1.0 304 Not Modified\r\nConnection: keep-alive\r\n"
                         "Transfer-Encoding: chunked\r\n\r\n" +
                             kSecond,
                         kSecond},
                        "",
                        false},
        SecondFetchCase{"Http10KeepAliveUnknownCoding",
                        {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nTransfer-Encoding: gzip\r\n"
                         "\r\nfirst",
                         kSecond},
                        "first",
                        false}),
    [](const testing::TestParamInfo<SecondFetchCase>& row) { return row.param.name; });

// A peer that drops the connection fails only a body that has no end but the
// connection's; framed bodies keep their own rules.
TEST(ResetTest, FailsOnlyABodyReadToTheEnd) {
  struct Case {
    const char* name;
    std::string reply;  // followed by the reset
    std::optional<base::Failure> expected;
    std::string detailOrBody;
  };
  for (const Case& c : {
           Case{"to the end", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\npartial",
                failure::systemError, std::strerror(ECONNRESET)},
           Case{"1.0 to the end", "HTTP/1.0 200 OK\r\n\r\npartial", failure::systemError,
                std::strerror(ECONNRESET)},
           Case{"within a length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\npart",
                failure::lengthMismatch, "10 got: 4"},
           Case{"after a length", ok("done"), std::nullopt, "done"},
           Case{"within chunks", kChunkedHead + "5\r\nhel", failure::prematureEnd, ""},
           Case{"before a reply", "", failure::closedBeforeReply, ""},
       }) {
    ScriptedClient scripted({c.reply});
    scripted.resetNextAtEnd();
    if (!c.expected) {
      EXPECT_EQ(scripted.fetch("http://srv/"), c.detailOrBody) << c.name;
      continue;
    }
    base::ErrorRecord error = failureOf(scripted, "http://srv/");
    EXPECT_EQ(error.kind, c.expected->kind) << c.name;
    EXPECT_EQ(error.message, base::messageOf(*c.expected, c.detailOrBody)) << c.name;
  }
}

// A reused connection that the server has closed or reset while idle gets no
// byte of the next reply: that request goes once more, on a new connection.
TEST(RetryTest, OnlyAnUnansweredRequestOnAReusedConnectionIsSentAgain) {
  struct Case {
    const char* name;
    std::vector<std::string> scripts;
    bool reset;                     // the first connection ends with a reset
    const char* secondBody;         // nullptr: the second fetch fails
    std::vector<std::string> sent;  // per connection
  };
  const std::string a = get("/a", "srv");
  const std::string b = get("/b", "srv");
  for (const Case& c : {
           Case{"closed while idle", {ok("1"), ok("2")}, false, "2", {a + b, b}},
           Case{"reset while idle", {ok("1"), ok("2")}, true, "2", {a + b, b}},
           Case{"retried once only", {ok("1"), ""}, false, nullptr, {a + b, b}},
           Case{"reply begun", {ok("1") + "HTTP/1.1 200", ok("2")}, false, nullptr, {a + b}},
       }) {
    ScriptedClient scripted(c.scripts);
    if (c.reset) scripted.resetNextAtEnd();
    EXPECT_EQ(scripted.fetch("http://srv/a"), "1") << c.name;
    if (c.secondBody != nullptr) {
      EXPECT_EQ(scripted.fetch("http://srv/b"), c.secondBody) << c.name;
    } else {
      base::ErrorRecord error = failureOf(scripted, "http://srv/b");
      EXPECT_EQ(error.message, base::messageOf(failure::closedBeforeReply)) << c.name;
    }
    ASSERT_EQ(scripted.openCount(), c.sent.size()) << c.name;
    for (std::size_t i = 0; i < c.sent.size(); ++i) {
      EXPECT_EQ(scripted.opened(i).peer.sent, c.sent[i]) << c.name << " connection " << i;
    }
    EXPECT_TRUE(c.sent.size() == 1 || scripted.opened(0).peer.closed) << c.name;
  }
}

}  // namespace
}  // namespace fetch
