#include "web_client.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/call_frame.h"
#include "base/error.h"
#include "transport.h"

namespace fetch {

const std::string_view kProductToken = "Scrap scrapfetch/1.0";

namespace {

// Body bytes are asked of the transport in pieces of this size, and reading to
// the end of the connection stops at the first shorter piece.
constexpr std::int64_t kReadPiece = 4000;
// A reply may not make the client keep more header names than this.
constexpr std::int64_t kMaxHeaderNames = 10000;
// A declared length reserves at most this much up front, so a lying header
// cannot make the client allocate before the bytes arrive.
constexpr std::int64_t kMaxReserve = 16 * 1024 * 1024;
constexpr std::int64_t kHighestPort = 65535;
constexpr std::int64_t kHighestStatus = 599;

struct HttpReply {
  std::string version;  // "1.0" or "1.1"
  std::string status;   // for example "404 Not Found"
  HeaderTable headers;
  std::string body;
};

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

char fold(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

[[noreturn]] void invalidInteger(std::string_view text) {
  base::raise(base::kind::ValueError, "invalid integer: " + std::string(text));
}

// An optional sign followed by decimal digits; underscores between digits are
// ignored ("1_000"). Accumulates downwards so the lowest value still fits.
std::int64_t parseInteger(std::string_view text) {
  constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i >= text.size() || !isDigit(text[i])) invalidInteger(text);
  std::int64_t value = 0;
  while (i < text.size()) {
    char c = text[i];
    if (isDigit(c)) {
      int digit = c - '0';
      if (value < (lowest + digit) / 10) {
        base::raise(base::kind::ValueError, "Parsed integer outside of valid range");
      }
      value = value * 10 - digit;
      ++i;
    } else if (c == '_') {
      while (i < text.size() && text[i] == '_') ++i;
      if (i >= text.size() || !isDigit(text[i])) invalidInteger(text);
    } else {
      invalidInteger(text);
    }
  }
  if (negative) return value;
  if (value == lowest) base::raise(base::kind::ValueError, "Parsed integer outside of valid range");
  return -value;
}

// The integer written by the first three characters of the status text.
std::int64_t statusCode(const HttpReply& reply) {
  SCRAP_FRAME("statusCode");
  if (reply.status.size() < 3) {
    base::raiseIndexDefect(2, static_cast<std::int64_t>(reply.status.size()));
  }
  SCRAP_LINE();
  std::int64_t code = parseInteger(std::string_view(reply.status).substr(0, 3));
  return base::checkedRange(code, 0, kHighestStatus);
}

bool isRedirect(std::int64_t code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

ByteStream& stream(WebClient& client) {
  return *client.connection;
}

// Reads n bytes, appending them to the body when keep is set. A peer that
// closes ends the reading early and closes the connection. Returns the number
// of bytes that arrived.
std::int64_t readExactly(WebClient& client, std::int64_t n, bool keep) {
  SCRAP_FRAME("readExactly");
  std::string scratch;
  std::string& target = keep ? client.bodyBuffer : scratch;
  std::int64_t received = 0;
  while (received < n) {
    std::size_t ask = static_cast<std::size_t>(std::min(n - received, kReadPiece));
    if (!keep) scratch.clear();
    SCRAP_LINE();
    std::size_t got = client.connected ? stream(client).receiveBytes(target, ask) : 0;
    if (got == 0) {
      SCRAP_LINE();
      closeWebClient(client);
      break;
    }
    received += static_cast<std::int64_t>(got);
  }
  return received;
}

[[noreturn]] void prematureEnd() {
  base::raise(base::kind::ProtocolError, "Server terminated connection prematurely");
}

// The hexadecimal size at the start of a chunk-size line; ";" starts the
// extensions, which are ignored.
std::int64_t chunkSize(const std::string& line) {
  std::int64_t size = 0;
  for (char c : line) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else if (c == ';') {
      break;
    } else {
      base::raise(base::kind::ProtocolError, "Invalid chunk size: " + line);
    }
    // A size that wrapped would be taken for the last chunk or a bogus length.
    if (size > (std::numeric_limits<std::int64_t>::max() >> 4)) {
      base::raise(base::kind::ProtocolError, "Invalid chunk size: " + line);
    }
    size = (size << 4) | digit;
  }
  return size;
}

void readChunks(WebClient& client) {
  SCRAP_FRAME("readChunks");
  std::string crlf;
  while (true) {
    SCRAP_LINE();
    std::string line = stream(client).receiveLine();
    if (line.empty()) prematureEnd();
    SCRAP_LINE();
    std::int64_t size = chunkSize(line);
    if (size <= 0) break;
    SCRAP_LINE();
    if (readExactly(client, size, true) < size) prematureEnd();
    SCRAP_LINE();
    if (readExactly(client, 2, false) < 2) prematureEnd();
  }
  // Trailer lines run up to the empty line; reading them leaves the connection
  // at the start of the next reply.
  while (client.connected) {
    SCRAP_LINE();
    std::string line = stream(client).receiveLine();
    if (line.empty()) {
      SCRAP_LINE();
      closeWebClient(client);
      break;
    }
    if (line == "\r\n") break;
  }
}

void readBody(WebClient& client, const HttpReply& reply) {
  SCRAP_FRAME("readBody");
  std::string_view connection = firstValue(reply.headers, "Connection");
  std::string_view length = firstValue(reply.headers, "Content-Length");
  if (firstValue(reply.headers, "Transfer-Encoding") == "chunked") {
    SCRAP_LINE();
    readChunks(client);
  } else if (!length.empty()) {
    SCRAP_LINE();
    std::int64_t expected = parseInteger(length);
    if (expected > 0) {
      client.bodyBuffer.reserve(static_cast<std::size_t>(std::min(expected, kMaxReserve)));
      SCRAP_LINE();
      std::int64_t received = readExactly(client, expected, true);
      if (received == 0) {
        SCRAP_LINE();
        closeWebClient(client);
        base::raise(base::kind::ProtocolError, "Got disconnected while trying to read body.");
      }
      if (received < expected) {
        base::raise(base::kind::ProtocolError,
                    "Received length doesn't match expected length. Wanted " +
                        base::decimal(expected) + " got: " + base::decimal(received));
      }
    }
  } else if (connection == "close" || reply.version == "1.0" || connection.empty()) {
    // Without framing the body ends where the server closes.
    while (true) {
      SCRAP_LINE();
      if (readExactly(client, kReadPiece, true) < kReadPiece) break;
    }
    SCRAP_LINE();
    closeWebClient(client);
  }
  if (connection == "close") {
    SCRAP_LINE();
    closeWebClient(client);
  }
}

HttpReply readReply(WebClient& client, bool readBodies) {
  SCRAP_FRAME("readReply");
  HttpReply reply;
  bool statusSeen = false;
  while (true) {
    SCRAP_LINE();
    std::string line = stream(client).receiveLine();
    if (line.empty()) {
      SCRAP_LINE();
      closeWebClient(client);
      base::raise(base::kind::ProtocolError,
                  "Connection was closed before full request has been made");
    }
    if (line == "\r\n") break;
    if (!statusSeen) {
      statusSeen = true;
      if (line.size() < 5 || !equalsIgnoringCase(std::string_view(line).substr(0, 5), "HTTP/")) {
        base::raise(base::kind::ProtocolError, "invalid http version, `" + line + "`");
      }
      std::string_view version = std::string_view(line).substr(5, 3);
      if (version == "1.1" || version == "1.0") {
        reply.version = version;
      } else {
        base::raise(base::kind::ProtocolError, "unsupported http version");
      }
      std::size_t start = 8;
      while (start < line.size() && isBlank(line[start])) ++start;
      reply.status.assign(line, start);
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string::npos) {
      base::raise(base::kind::ProtocolError, "invalid headers");
    }
    std::string_view name = std::string_view(line).substr(0, colon);
    addHeader(reply.headers, name, trimBlanks(std::string_view(line).substr(colon + 1)));
    if (headerCount(reply.headers) > kMaxHeaderNames) {
      base::raise(base::kind::ProtocolError, "too many headers");
    }
  }
  client.bodyBuffer.clear();
  SCRAP_LINE();
  if (readBodies && statusCode(reply) != 204) {
    SCRAP_LINE();
    readBody(client, reply);
    reply.body = std::move(client.bodyBuffer);
    client.bodyBuffer.clear();
  }
  return reply;
}

void ensureConnection(WebClient& client, const UrlParts& url) {
  SCRAP_FRAME("ensureConnection");
  if (client.connected && client.currentUrl.host == url.host &&
      client.currentUrl.scheme == url.scheme && client.currentUrl.port == url.port) {
    return;
  }
  if (client.connected) {
    SCRAP_LINE();
    closeWebClient(client);
  }
  bool tls = equalsIgnoringCase(url.scheme, "https");
  std::int64_t port = tls ? 443 : 80;
  if (!url.port.empty()) {
    SCRAP_LINE();
    port = base::checkedRange(parseInteger(url.port), 0, kHighestPort);
  }
  SCRAP_LINE();
  client.connection = client.connector(url.host, static_cast<int>(port), tls, client.tlsContext);
  client.currentUrl = url;
  client.connected = true;
}

// The request head, byte for byte: request line, Host, Connection, the
// table's lines and the empty line.
std::string buildRequestHead(std::string_view method, const UrlParts& url,
                             const HeaderTable& headers) {
  SCRAP_FRAME("buildRequestHead");
  std::string head;
  head.reserve(128 + url.path.size() + url.query.size());
  head += method;
  head += ' ';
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

HttpReply sendRequest(WebClient& client, std::string_view method, const UrlParts& url) {
  SCRAP_FRAME("sendRequest");
  if (url.scheme.empty()) base::raise(base::kind::ValueError, "No uri scheme supplied.");
  SCRAP_LINE();
  ensureConnection(client, url);
  HeaderTable headers = client.extraHeaders;
  if (!hasHeader(headers, "user-agent") && !client.agentToken.empty()) {
    setHeader(headers, "User-Agent", client.agentToken);
  }
  SCRAP_LINE();
  stream(client).sendAll(buildRequestHead(method, url, headers));
  SCRAP_LINE();
  return readReply(client, client.wantBody && method != "HEAD" && method != "CONNECT");
}

// Where a redirect leads. A Location without a host keeps the last URL's
// scheme, user information, host and port and replaces the rest.
UrlParts redirectTarget(const UrlParts& lastUrl, const HttpReply& reply) {
  SCRAP_FRAME("redirectTarget");
  std::string_view location = firstValue(reply.headers, "Location");
  if (location.empty()) base::raise(base::kind::ProtocolError, "location header expected");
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

std::unique_ptr<ByteStream> openTransport(const std::string& host, int port, bool tls,
                                          TlsContext* context) {
  SCRAP_FRAME("openTransport");
  std::unique_ptr<TransportConnection> connection = dialTcp(host, port);
  if (tls) {
    SCRAP_LINE();
    startTls(context, *connection, host);
  }
  return connection;
}

std::unique_ptr<WebClient> makeWebClient(std::string agentToken, int redirectLimit,
                                         TlsContext* tlsContext, std::optional<UrlParts> proxyUrl,
                                         int waitLimit, HeaderTable extraHeaders,
                                         Connector connector) {
  SCRAP_FRAME("makeWebClient");
  auto client = std::make_unique<WebClient>();
  client->agentToken = std::move(agentToken);
  client->redirectLimit = redirectLimit;
  client->tlsContext = tlsContext;
  client->proxyUrl = std::move(proxyUrl);
  client->waitLimit = waitLimit;
  client->extraHeaders = std::move(extraHeaders);
  client->connector = std::move(connector);
  return client;
}

std::string fetchPage(WebClient& client, std::string_view url) {
  SCRAP_FRAME("fetchPage");
  SCRAP_ASSERT(url.find_first_of("\r\n") == std::string_view::npos,
               "url shouldn't contain any newline characters");
  SCRAP_LINE();
  UrlParts lastUrl = parseUrl(url);
  SCRAP_LINE();
  HttpReply reply = sendRequest(client, "GET", lastUrl);
  for (int redirects = 0; redirects < client.redirectLimit; ++redirects) {
    SCRAP_LINE();
    if (!isRedirect(statusCode(reply))) break;
    SCRAP_LINE();
    UrlParts next = redirectTarget(lastUrl, reply);
    SCRAP_LINE();
    reply = sendRequest(client, "GET", next);
    lastUrl = std::move(next);
  }
  SCRAP_LINE();
  std::int64_t code = statusCode(reply);
  if (code >= 400 && code <= 599) base::raise(base::kind::HttpRequestError, reply.status);
  return std::move(reply.body);
}

void closeWebClient(WebClient& client) {
  SCRAP_FRAME("closeWebClient");
  if (!client.connected) return;
  client.connected = false;
  std::unique_ptr<ByteStream> connection = std::move(client.connection);
  SCRAP_LINE();
  connection->close();
}

}  // namespace fetch
