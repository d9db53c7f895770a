// URL parsing and the request head built from it. The parser never fails and
// keeps the bytes as written; the head carries the path and query as written,
// no line end but its own, and names the parsed host.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "fetch/failures.h"
#include "fetch/url.h"
#include "scripted_peer.h"

namespace {

using fuzz::require;

void checkParts(std::string_view url, const fetch::UrlParts& parts) {
  // Nothing is decoded, so every part is a run of the text.
  for (const std::string* part : {&parts.scheme, &parts.path, &parts.query, &parts.fragment}) {
    require(url.find(*part) != std::string_view::npos, "a part that is not in the text");
  }
  if (!parts.scheme.empty()) require(url.starts_with(parts.scheme + ":"), "scheme not at start");
  if (!parts.fragment.empty()) require(url.ends_with("#" + parts.fragment), "fragment not last");
  if (!parts.query.empty()) {
    require(url.find("?" + parts.query) != std::string_view::npos, "query without its mark");
  }
  require(parts.path.find_first_of("?#") == std::string::npos, "path runs past ? or #");
  require(parts.query.find('#') == std::string::npos, "query runs past #");
  // A mailto path is scanned like an authority, with its own delimiters.
  std::string scheme = parts.scheme;
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  bool mailto = scheme == "mailto";
  if (!mailto) {
    require(parts.host.find_first_of("/?#[]@") == std::string::npos, "host holds a delimiter");
  }
}

// What a URL without line ends may fail with: no scheme, or a port that is
// not a number, does not fit 64 bits, or (refused as allowed) not 16 bits.
bool badUrlError(const base::ErrorRecord& error) {
  if (error.kind == base::kind::RangeDefect) return error.message.ends_with(" notin 0 .. 65535");
  return fuzz::raisedExactly(error, fetch::failure::noScheme) ||
         fuzz::raisedAs(error, fetch::failure::invalidInteger) ||
         fuzz::raisedExactly(error, fetch::failure::integerOutOfRange);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string url(reinterpret_cast<const char*>(data), size);
  fetch::UrlParts parts;
  try {
    parts = fetch::parseUrl(url);
    require(fetch::parseUrl(url) == parts, "parsing twice differs");
  } catch (const base::ErrorRecord& error) {
    fuzz::unexpected(error);
  }
  checkParts(url, parts);

  fuzz::PeerScript script;
  script.peer.replies = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  std::unique_ptr<fetch::WebClient> client = fuzz::scriptedClient(fuzz::scriptedConnector(script));
  std::string body;
  try {
    body = fetch::fetchPage(*client, url).view();
  } catch (const base::ErrorRecord& error) {
    bool newline = url.find_first_of("\r\n") != std::string::npos;
    bool expected = newline ? error.kind == base::kind::AssertionDefect : badUrlError(error);
    if (!expected) fuzz::unexpected(error);
    if (newline || fuzz::raisedExactly(error, fetch::failure::noScheme)) {
      require(script.connections == 0 && script.peer.sent.empty(), "sent despite a bad URL");
    }
    return 0;
  }
  require(body == "ok", "body of the canned reply");
  require(script.connections == 1 && script.hosts[0].starts_with(parts.host + ":"),
          "connected elsewhere than the parsed host");

  std::string_view head = script.peer.sent;
  require(head.ends_with("\r\n\r\n"), "head without its empty line");
  // Exactly the request line, Host, Connection and user-agent, each with CR LF.
  require(head.find_first_of("\r\n") != std::string_view::npos, "no line end");
  std::size_t lines = 0;
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\r' || head[i] == '\n') {
      require(head[i] == '\r' && i + 1 < head.size() && head[i + 1] == '\n',
              "a line end that is not CR LF: request splitting");
      ++lines;
      ++i;
    }
  }
  require(lines == 5, "head is not five lines");
  // The target is the path and query as written: no fragment, no user information.
  std::string target = (parts.path.starts_with('/') ? "" : "/") + parts.path +
                       (parts.query.empty() ? "" : "?" + parts.query);
  require(head.substr(0, head.find("\r\n")) == "GET " + target + " HTTP/1.1", "request line");
  std::string port = parts.port.empty() ? "" : ":" + parts.port;
  // An IPv6 literal may get its brackets back.
  std::string plain = "\r\nHost: " + parts.host + port + "\r\n";
  std::string bracketed = "\r\nHost: [" + parts.host + "]" + port + "\r\n";
  require(head.find(plain) != std::string_view::npos ||
              (parts.bracketedHost && head.find(bracketed) != std::string_view::npos),
          "Host line");
  return 0;
}
