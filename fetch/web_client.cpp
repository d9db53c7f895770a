#include "web_client.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <source_location>

#include "base/ascii.h"
#include "base/call_frame.h"
#include "base/error.h"
#include "detail/field_values.h"
#include "failures.h"
#include "transport.h"

namespace fetch {

const std::string_view kProductToken = "Scrap scrapfetch/1.0";

namespace {

// A reply may not make the client keep more header names than this.
constexpr std::int64_t kMaxHeaderNames = 10000;
// Nor more head bytes than this, however few names they repeat.
constexpr std::size_t kMaxHeadBytes = 16 * 1024 * 1024;
// Most a declared length reserves before its bytes arrive: a header may lie.
constexpr std::int64_t kMaxReserve = 16 * 1024 * 1024;
constexpr std::int64_t kHttpPort = 80;
constexpr std::int64_t kHttpsPort = 443;
// Final statuses in this range fail the fetch with the status text.
constexpr std::int64_t kFirstErrorStatus = 400;
constexpr std::int64_t kLastErrorStatus = 599;
// Informational replies precede the real one; 101 is the one that does not.
constexpr std::int64_t kFirstInterimStatus = 100;
constexpr std::int64_t kLastInterimStatus = 199;
constexpr std::int64_t kSwitchingProtocols = 101;
// Replies with these statuses have no body, whatever their framing says.
constexpr std::int64_t kNoContent = 204;
constexpr std::int64_t kNotModified = 304;
// "HTTP/" and the three characters of the version.
constexpr std::size_t kVersionPrefixLength = 5;
constexpr std::size_t kVersionLength = 3;
// The status code is the first three characters of the status text, from 100 to 599.
constexpr std::size_t kStatusCodeLength = 3;
constexpr std::int64_t kLowestStatus = 100;
constexpr std::int64_t kHighestStatus = 599;

struct HttpReply {
  std::string version;  // "1.0" or "1.1"
  std::string status;   // for example "404 Not Found"
  HeaderTable headers;
  PageText body;
};

struct ReplyRead {
  HttpReply reply;
  std::int64_t code;  // the reply's status code, checked once as it was read
  bool reusable;      // the connection may carry the next request
};

// One or more ASCII digits: the one way to write a number that all readers share.
bool isDecimal(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), base::isDigit);
}

// An optional sign followed by decimal digits; underscores between digits are
// ignored ("1_000"). Accumulates downwards so the lowest value still fits.
std::int64_t parseInteger(std::string_view text,
                          std::source_location where = std::source_location::current()) {
  constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i >= text.size() || !base::isDigit(text[i]))
    base::raise(failure::invalidInteger, text, where);
  std::int64_t value = 0;
  while (i < text.size()) {
    char c = text[i];
    if (base::isDigit(c)) {
      int digit = c - '0';
      if (value < (lowest + digit) / 10) base::raise(failure::integerOutOfRange, {}, where);
      value = value * 10 - digit;
      ++i;
    } else if (c == '_') {
      while (i < text.size() && text[i] == '_') ++i;
      if (i >= text.size() || !base::isDigit(text[i]))
        base::raise(failure::invalidInteger, text, where);
    } else {
      base::raise(failure::invalidInteger, text, where);
    }
  }
  if (negative) return value;
  if (value == lowest) base::raise(failure::integerOutOfRange, {}, where);
  return -value;
}

// A Content-Length value: a text the integer rule refuses keeps its message,
// but a sign or an underscore, which other readers read differently or not at
// all, makes the head invalid.
std::int64_t contentLength(std::string_view text,
                           std::source_location where = std::source_location::current()) {
  std::int64_t length = parseInteger(text, where);
  if (!isDecimal(text)) base::raise(failure::invalidHeaders, {}, where);
  return length;
}

bool isRedirect(std::int64_t code) {
  // Moved Permanently, Found, See Other, Temporary and Permanent Redirect;
  // 300 and 304 to 306 name no single place to go.
  constexpr std::int64_t kRedirectStatuses[] = {301, 302, 303, 307, 308};
  return std::find(std::begin(kRedirectStatuses), std::end(kRedirectStatuses), code) !=
         std::end(kRedirectStatuses);
}

// The code written by the first three characters of the status text.
std::int64_t statusCode(const HttpReply& reply) {
  SCRAP_FRAME("statusCode");
  if (reply.status.size() < kStatusCodeLength) {
    base::raiseIndexDefect(kStatusCodeLength - 1, static_cast<std::int64_t>(reply.status.size()));
  }
  SCRAP_LINE();
  std::int64_t code = parseInteger(std::string_view(reply.status).substr(0, kStatusCodeLength));
  if (code > kHighestStatus) base::raiseRangeDefect(code, 0, kHighestStatus);
  // The integer rule also reads "+01", "4_1" and the "100" of "1000" as codes.
  std::string_view written = std::string_view(reply.status).substr(0, kStatusCodeLength + 1);
  bool ended = written.size() == kStatusCodeLength || base::isBlank(written.back());
  if (!isDecimal(written.substr(0, kStatusCodeLength)) || !ended || code < kLowestStatus)
    base::raise(failure::invalidStatusCode);
  return code;
}

// Whether a line as the reader returns it holds a CR: the empty line, which
// comes back as CR LF, holds none.
bool holdsCarriageReturn(std::string_view line) {
  return line != "\r\n" && line.find('\r') != std::string_view::npos;
}

// The hexadecimal size at the start of a chunk-size line: at least one digit,
// up to ";" (which starts the extensions, ignored) or the line's end.
std::int64_t chunkSize(const std::string& line,
                       std::source_location where = std::source_location::current()) {
  // A CR, even among the extensions, would end the line for another reader.
  if (holdsCarriageReturn(line)) base::raise(failure::invalidChunkSize, line, where);
  std::string_view digits = std::string_view(line).substr(0, line.find(';'));
  // A line of extensions alone would pass for the last chunk.
  if (digits.empty()) base::raise(failure::invalidChunkSize, line, where);
  std::int64_t size = 0;
  for (char c : digits) {
    int digit = base::hexDigitValue(c);
    // A size that wrapped would be taken for the last chunk or a bogus length.
    if (digit < 0 || size > (std::numeric_limits<std::int64_t>::max() >> 4)) {
      base::raise(failure::invalidChunkSize, line, where);
    }
    size = (size << 4) | digit;
  }
  return size;
}

// Chunk data ends with CR LF, or with a lone LF as every line may. Any other
// byte there means the size does not match the data, and the bytes after it
// would be read as the next size by one reader and as data by another.
void readChunkEnding(BufferedReader& stream,
                     std::source_location where = std::source_location::current()) {
  std::optional<char> byte = stream.receiveByte();
  if (byte == '\r') byte = stream.receiveByte();
  if (!byte) base::raise(failure::prematureEnd, {}, where);
  if (*byte != '\n') base::raise(failure::invalidChunkEnding, {}, where);
}

// Reads a reply head into reply, or with trailers set, the field lines after
// the last chunk, which have no status line before them.
bool readHead(BufferedReader& stream, HttpReply& reply, bool trailers = false);

// Returns whether the connection ended with the body.
bool readChunks(BufferedReader& stream, PageText& body) {
  SCRAP_FRAME("readChunks");
  for (;;) {
    SCRAP_LINE();
    std::string line = stream.receiveLine();
    if (line.empty()) base::raise(failure::prematureEnd);
    SCRAP_LINE();
    std::int64_t size = chunkSize(line);
    if (size == 0) break;
    SCRAP_LINE();
    std::size_t wanted = static_cast<std::size_t>(size);
    if (stream.receiveBytes(body, wanted) < wanted) base::raise(failure::prematureEnd);
    SCRAP_LINE();
    readChunkEnding(stream);
  }
  // Trailer lines are field lines, under the rules and caps of a head; reading
  // them up to the empty line leaves the connection at the start of the next
  // reply. They are kept apart: no trailer may change how the reply is read.
  HttpReply trailers;
  SCRAP_LINE();
  return !readHead(stream, trailers, true);
}

// An informational reply is skipped: the real one follows it on the
// connection, however many come first.
bool isInterim(std::int64_t code) {
  return code >= kFirstInterimStatus && code <= kLastInterimStatus && code != kSwitchingProtocols;
}

// Whether two texts write the same number in plain decimal digits: "7" and
// "007" declare one length, and "+7" declares none that all readers share.
bool sameDecimal(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (!isDecimal(a) || !isDecimal(b)) return false;
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  return a == b;
}

// The length that every Content-Length value declares, over all its field
// lines and comma lists, or the empty text when there is none. Two readers
// that took different values would find different ends of the body, and
// the bytes between them would pass for the next reply to one of them.
std::string_view declaredLength(const HeaderTable& headers) {
  std::optional<std::string_view> length;
  forEachValue(headers, "Content-Length", [&length](std::string_view value) {
    forEachListItem(value, [&length](std::string_view item) {
      if (!length) {
        length = item;
      } else if (!sameDecimal(item, *length)) {
        base::raise(failure::invalidHeaders);
      }
    });
  });
  return length.value_or(std::string_view());
}

// The last coding applied: the last non-empty item of the Transfer-Encoding
// field lines, joined in order into one list.
std::string_view lastCoding(const HeaderTable& headers) {
  std::string_view last;
  forEachValue(headers, "Transfer-Encoding", [&last](std::string_view value) {
    forEachListItem(value, [&last](std::string_view item) { last = item.empty() ? last : item; });
  });
  return last;
}

// Reads the body as the reply frames it; returns whether it left the
// connection at the start of the next reply.
bool readBody(BufferedReader& stream, HttpReply& reply) {
  SCRAP_FRAME("readBody");
  if (hasHeader(reply.headers, "Transfer-Encoding")) {
    // Codings decide the framing alone; a length beside them was written for
    // some other reader, so the connection is not trusted with more replies.
    bool alsoLength = hasHeader(reply.headers, "Content-Length");
    if (base::equalsIgnoringCase(lastCoding(reply.headers), "chunked")) {
      SCRAP_LINE();
      return !readChunks(stream, reply.body) && !alsoLength;
    }
    // Any other last coding has no end of its own but the connection's.
    SCRAP_LINE();
    stream.receiveToEnd(reply.body);
    return false;
  }
  SCRAP_LINE();
  std::string_view length = declaredLength(reply.headers);
  if (!length.empty()) {
    SCRAP_LINE();
    std::int64_t expected = contentLength(length);
    if (expected == 0) return true;
    reply.body.reserve(static_cast<std::size_t>(std::min(expected, kMaxReserve)));
    SCRAP_LINE();
    std::size_t received = stream.receiveBytes(reply.body, static_cast<std::size_t>(expected));
    if (received == 0) base::raise(failure::disconnectedInBody);
    if (received < static_cast<std::size_t>(expected)) {
      base::raise(failure::lengthMismatch, base::decimal(expected) + " got: " +
                                               base::decimal(static_cast<std::int64_t>(received)));
    }
    return true;
  }
  // Without framing the body ends where the server closes, whatever the
  // version and Connection say: a body left unread would be taken for the
  // next reply.
  SCRAP_LINE();
  stream.receiveToEnd(reply.body);
  return false;
}

void readStatusLine(const std::string& line, HttpReply& reply,
                    std::source_location where = std::source_location::current()) {
  if (!base::equalsIgnoringCase(std::string_view(line).substr(0, kVersionPrefixLength), "HTTP/"))
    base::raise(failure::invalidVersion, line, where);
  std::string_view version = std::string_view(line).substr(kVersionPrefixLength, kVersionLength);
  if (version != "1.1" && version != "1.0") base::raise(failure::unsupportedVersion, {}, where);
  reply.version = version;
  std::size_t start = kVersionPrefixLength + kVersionLength;
  while (start < line.size() && base::isBlank(line[start])) ++start;
  reply.status.assign(line, start);
}

enum class Reuse { allowed, never };

// Reads one reply head (or trailers); false when the peer closed before its end.
bool readHead(BufferedReader& stream, HttpReply& reply, bool trailers) {
  SCRAP_FRAME("readHead");
  bool statusSeen = trailers;
  std::size_t headBytes = 0;
  for (;;) {
    SCRAP_LINE();
    std::string line = stream.receiveLine();
    if (line.empty()) return false;
    if (line == "\r\n") return true;
    // A line at the limit was cut; its tail would pass for a header of its
    // own. So would the rest of a line after a CR, for a reader that ends
    // lines there.
    if (line.size() == kMaxLineLength || holdsCarriageReturn(line)) {
      base::raise(failure::invalidHeaders);
    }
    headBytes += line.size();
    if (headBytes > kMaxHeadBytes) base::raise(failure::tooManyHeaders);
    if (!statusSeen) {
      statusSeen = true;
      SCRAP_LINE();
      readStatusLine(line, reply);
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string::npos) base::raise(failure::invalidHeaders);
    std::string_view name = std::string_view(line).substr(0, colon);
    addHeader(reply.headers, name, trimBlanks(std::string_view(line).substr(colon + 1)));
    if (headerCount(reply.headers) > kMaxHeaderNames) base::raise(failure::tooManyHeaders);
  }
}

// The reply to the request just sent, or nothing when the peer closed the
// connection before the first byte of one.
std::optional<ReplyRead> readReply(BufferedReader& stream) {
  SCRAP_FRAME("readReply");
  std::uint64_t before = stream.consumed();
  HttpReply reply;
  std::int64_t code;
  for (;;) {
    SCRAP_LINE();
    if (!readHead(stream, reply)) {
      if (stream.received() == before) return std::nullopt;
      base::raise(failure::closedBeforeReply);
    }
    SCRAP_LINE();
    code = statusCode(reply);
    if (!isInterim(code)) break;
    reply = HttpReply{};
  }
  // The client never asks to switch, so what follows is no reply of ours.
  if (code == kSwitchingProtocols) base::raise(failure::unexpectedSwitch);
  SCRAP_LINE();
  bool framed = code == kNoContent || code == kNotModified || readBody(stream, reply);
  std::string_view connection = firstValue(reply.headers, "Connection");
  // HTTP/1.0 has no codings: a reply that names some was framed for another reader.
  bool keptOpen = !listHolds(connection, "close") &&
                  (reply.version == "1.1" || (listHolds(connection, "keep-alive") &&
                                              !hasHeader(reply.headers, "Transfer-Encoding")));
  return ReplyRead{std::move(reply), code, keptOpen && framed};
}

// Returns whether the open connection was reused.
bool ensureConnection(WebClient& client, const UrlParts& url, Reuse reuse) {
  SCRAP_FRAME("ensureConnection");
  if (reuse == Reuse::allowed && client.connected() && client.currentUrl.host == url.host &&
      client.currentUrl.scheme == url.scheme && client.currentUrl.port == url.port) {
    return true;
  }
  if (client.connected()) {
    SCRAP_LINE();
    closeWebClient(client);
  }
  bool tls = base::equalsIgnoringCase(url.scheme, "https");
  std::int64_t port = tls ? kHttpsPort : kHttpPort;
  if (!url.port.empty()) {
    SCRAP_LINE();
    port = base::checkedRange(parseInteger(url.port), 0, kHighestPort);
  }
  SCRAP_LINE();
  client.connection = std::make_unique<BufferedReader>(
      client.connector(url.host, static_cast<int>(port), tls, client.tlsContext));
  client.currentUrl = url;
  return false;
}

// The request head, byte for byte: request line, Host, Connection, the
// table's lines and the empty line.
std::string buildRequestHead(const UrlParts& url, const HeaderTable& headers) {
  SCRAP_FRAME("buildRequestHead");
  // Room for the fixed words and a host, so most heads need one allocation.
  constexpr std::size_t kHeadRoom = 128;
  std::string head;
  head.reserve(kHeadRoom + url.path.size() + url.query.size());
  head += "GET ";
  if (!url.path.starts_with('/')) head += '/';
  head += url.path;
  if (!url.query.empty()) {
    head += '?';
    head += url.query;
  }
  head += " HTTP/1.1\r\n";
  if (!hasHeader(headers, "host")) {
    head += "Host: ";
    // An IPv6 literal needs its brackets back, or its colons would read as a port.
    if (url.bracketedHost) head += '[';
    head += url.host;
    if (url.bracketedHost) head += ']';
    if (!url.port.empty()) {
      head += ':';
      head += url.port;
    }
    head += "\r\n";
  }
  if (!hasHeader(headers, "connection")) head += "Connection: Keep-Alive\r\n";
  forEachHeader(headers, [&head](std::string_view name, std::string_view value) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  });
  head += "\r\n";
  return head;
}

// What one exchange gave: the reply, or none when not a byte of one arrived,
// and whether it went on a connection that was open before.
struct Exchange {
  std::optional<ReplyRead> read;
  bool reused;
};

// Only http and https are spoken, and only to a named host: any other scheme
// would otherwise go out as plain HTTP to port 80, and a missing host would
// end in the resolver's words, which name neither.
void checkFetchable(const UrlParts& url,
                    std::source_location where = std::source_location::current()) {
  if (url.scheme.empty()) base::raise(failure::noScheme, {}, where);
  if (!base::equalsIgnoringCase(url.scheme, "http") &&
      !base::equalsIgnoringCase(url.scheme, "https")) {
    base::raise(failure::unsupportedScheme, url.scheme, where);
  }
  if (url.host.empty()) base::raise(failure::noHost, {}, where);
}

// Sends a GET of url, on the open connection when reuse allows it, and reads
// its reply.
Exchange sendRequest(WebClient& client, const UrlParts& url, Reuse reuse) {
  SCRAP_FRAME("sendRequest");
  checkFetchable(url);
  SCRAP_LINE();
  bool reused = ensureConnection(client, url, reuse);
  HeaderTable headers = client.extraHeaders;
  if (!hasHeader(headers, "user-agent") && !client.agentToken.empty()) {
    setHeader(headers, "User-Agent", client.agentToken);
  }
  SCRAP_LINE();
  client.connection->sendAll(buildRequestHead(url, headers));
  SCRAP_LINE();
  return Exchange{readReply(*client.connection), reused};
}

// Where a redirect leads. A Location without a host keeps the last URL's
// scheme, user information, host and port and replaces the rest.
UrlParts redirectTarget(const UrlParts& lastUrl, const HttpReply& reply) {
  SCRAP_FRAME("redirectTarget");
  std::string_view location = firstValue(reply.headers, "Location");
  if (location.empty()) base::raise(failure::locationExpected);
  SCRAP_LINE();
  UrlParts parsed = parseUrl(location);
  if (!parsed.host.empty() || parsed.path.empty()) return parsed;
  UrlParts target = lastUrl;
  target.path = std::move(parsed.path);
  target.query = std::move(parsed.query);
  target.fragment = std::move(parsed.fragment);
  return target;
}

}  // namespace

std::unique_ptr<ByteSource> openTransport(const std::string& host, int port, bool tls,
                                          TlsContext* context) {
  SCRAP_FRAME("openTransport");
  std::unique_ptr<TransportConnection> connection = dialTcp(host, port);
  if (tls) {
    SCRAP_LINE();
    connection->startTls(context, host);
  }
  return connection;
}

std::unique_ptr<WebClient> makeWebClient(std::string agentToken, int redirectLimit,
                                         TlsContext* tlsContext, std::optional<UrlParts> proxyUrl,
                                         int waitLimit, HeaderTable extraHeaders,
                                         Connector connector) {
  SCRAP_FRAME("makeWebClient");
  // Neither is ever set: reads wait for ever and requests go to the server.
  SCRAP_ASSERT(waitLimit == kNoWaitLimit, "the client has no wait limit");
  SCRAP_ASSERT(!proxyUrl.has_value(), "the client uses no proxy");
  SCRAP_ASSERT(redirectLimit >= 0, {});
  auto client = std::make_unique<WebClient>();
  client->agentToken = std::move(agentToken);
  client->redirectLimit = redirectLimit;
  client->tlsContext = tlsContext;
  client->extraHeaders = std::move(extraHeaders);
  client->connector = std::move(connector);
  return client;
}

PageText fetchPage(WebClient& client, std::string_view url) {
  SCRAP_FRAME("fetchPage");
  SCRAP_ASSERT(url.find_first_of("\r\n") == std::string_view::npos,
               "url shouldn't contain any newline characters");
  SCRAP_LINE();
  UrlParts target = parseUrl(url);
  HttpReply reply;
  std::int64_t code;
  for (int redirects = 0;; ++redirects) {
    SCRAP_LINE();
    Exchange exchange = sendRequest(client, target, Reuse::allowed);
    std::optional<ReplyRead>& read = exchange.read;
    if (!read && exchange.reused) {
      // The server closed the idle connection before the request reached
      // it; the request was not seen, so it goes once more on a new one.
      SCRAP_LINE();
      read = sendRequest(client, target, Reuse::never).read;
    }
    if (!read) base::raise(failure::closedBeforeReply);
    if (!read->reusable) {
      SCRAP_LINE();
      closeWebClient(client);
    }
    reply = std::move(read->reply);
    code = read->code;
    if (!isRedirect(code)) break;
    // A redirect beyond the limit is a loop or a chain no user waits for;
    // its own body is not the page that was asked for.
    if (redirects == client.redirectLimit) base::raise(failure::tooManyRedirects, reply.status);
    SCRAP_LINE();
    target = redirectTarget(target, reply);
  }
  if (code >= kFirstErrorStatus && code <= kLastErrorStatus) {
    base::raise(failure::httpError, reply.status);
  }
  return std::move(reply.body);
}

void closeWebClient(WebClient& client) {
  SCRAP_FRAME("closeWebClient");
  if (!client.connected()) return;
  std::unique_ptr<BufferedReader> connection = std::move(client.connection);
  SCRAP_LINE();
  connection->close();
}

}  // namespace fetch
