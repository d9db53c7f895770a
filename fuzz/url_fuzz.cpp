// URL parsing and the request head built from it. The parser never fails and
// keeps the bytes as written, and splits user, password, host and port as a
// model written apart from it does; only an http or https URL with a host is
// fetched; the head carries the path and query as written, no line end but
// its own, and names the parsed host.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "fetch/failures.h"
#include "fetch/url.h"
#include "scripted_peer.h"

namespace {

using fuzz::require;

std::string lowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return lower;
}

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
  bool mailto = lowerCase(parts.scheme) == "mailto";
  if (!mailto) {
    require(parts.host.find_first_of("/?#[]@") == std::string::npos, "host holds a delimiter");
  }
}

bool isSchemeByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// The runs of a URL read as an authority: the one after "//", and a mailto
// path, in that order. Sets opaque when a scheme is not followed by "//".
std::vector<std::string_view> authorityRuns(std::string_view url, bool& opaque) {
  opaque = false;
  if (url.starts_with('/') && !url.starts_with("//")) return {};
  std::string_view scheme;
  std::string_view rest = url;
  if (!url.starts_with("//")) {
    std::size_t end = 0;
    while (end < url.size() && isSchemeByte(url[end])) ++end;
    if (end == url.size() || url[end] != ':') return {};
    scheme = url.substr(0, end);
    rest = url.substr(end + 1);
    opaque = !rest.starts_with("//");
  }
  std::vector<std::string_view> runs;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
    runs.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  if (lowerCase(scheme) == "mailto") runs.push_back(rest.substr(0, rest.find_first_of("?#")));
  return runs;
}

// One part of the authority text between two "@".
struct Part {
  std::string host;
  std::string port;
};

// The split rules by parts rather than byte by byte: each "@" starts a new
// part, and the part before the last gives the user and password, the last
// the host and port. In each part, the first ":" outside brackets ends the
// host and starts the port; a ":" inside brackets belongs to the host
// wherever it stands, the brackets are dropped, and a bracket stays open
// across an "@". A run goes on with the part the runs before ended in, and
// starts outside brackets.
void splitRun(std::string_view run, std::vector<Part>& parts, bool& bracketed) {
  std::vector<bool> inside(run.size());
  bool open = false;
  for (std::size_t i = 0; i < run.size(); ++i) {
    if (run[i] == '[') open = bracketed = true;
    if (run[i] == ']') open = false;
    inside[i] = open;
  }
  for (std::size_t start = 0; start <= run.size();) {
    std::size_t end = std::min(run.find('@', start), run.size());
    std::size_t colon = end;
    for (std::size_t i = start; i < end && colon == end; ++i) {
      if (run[i] == ':' && !inside[i]) colon = i;
    }
    Part& part = parts.back();
    for (std::size_t i = start; i < end; ++i) {
      char c = run[i];
      if (c == '[' || c == ']' || (c == ':' && !inside[i])) continue;
      (i < colon || c == ':' ? part.host : part.port) += c;
    }
    if (end < run.size()) parts.emplace_back();
    start = end + 1;
  }
}

void checkAuthority(std::string_view url, const fetch::UrlParts& parsed) {
  bool opaque = false;
  bool bracketed = false;
  std::vector<Part> parts(1);
  for (std::string_view run : authorityRuns(url, opaque)) splitRun(run, parts, bracketed);
  const Part& last = parts.back();
  const Part userInformation = parts.size() > 1 ? parts[parts.size() - 2] : Part{};
  require(parsed.user == userInformation.host, "user differs from the model: " + parsed.user);
  require(parsed.password == userInformation.port,
          "password differs from the model: " + parsed.password);
  require(parsed.host == last.host, "host differs from the model: " + parsed.host);
  require(parsed.port == last.port, "port differs from the model: " + parsed.port);
  require(parsed.bracketedHost == bracketed, "bracket flag differs from the model");
  require(parsed.opaque == opaque, "opaque flag differs from the model");
}

// What a fetchable URL may fail with: a port that is not a number, does not
// fit 64 bits, or (refused as allowed) not 16 bits.
bool badPortError(const base::ErrorRecord& error) {
  if (error.kind == base::kind::RangeDefect) return error.message.ends_with(" notin 0 .. 65535");
  return fuzz::raisedAs(error, fetch::failure::invalidInteger) ||
         fuzz::raisedExactly(error, fetch::failure::integerOutOfRange);
}

// The message a URL fails with before any connection because it is not one
// the client speaks: it needs a scheme, http or https in any case, and a
// host. Empty for a URL the client may fetch.
std::string unfetchableMessage(const fetch::UrlParts& parts) {
  if (parts.scheme.empty()) return base::messageOf(fetch::failure::noScheme);
  std::string scheme = lowerCase(parts.scheme);
  if (scheme != "http" && scheme != "https") {
    return base::messageOf(fetch::failure::unsupportedScheme, parts.scheme);
  }
  if (parts.host.empty()) return base::messageOf(fetch::failure::noHost);
  return {};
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
  checkAuthority(url, parts);

  fuzz::PeerScript script;
  script.peer.replies = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  std::unique_ptr<fetch::WebClient> client = fuzz::scriptedClient(fuzz::scriptedConnector(script));
  std::string body;
  bool newline = url.find_first_of("\r\n") != std::string::npos;
  std::string unfetchable = unfetchableMessage(parts);
  try {
    body = fetch::fetchPage(*client, url).view();
  } catch (const base::ErrorRecord& error) {
    if (newline) {
      if (error.kind != base::kind::AssertionDefect) fuzz::unexpected(error);
    } else if (!unfetchable.empty()) {
      if (error.kind != base::kind::ValueError || error.message != unfetchable) {
        fuzz::unexpected(error);
      }
    } else if (!badPortError(error)) {
      fuzz::unexpected(error);
    }
    if (newline || !unfetchable.empty()) {
      require(script.connections == 0 && script.peer.sent.empty(), "sent despite a bad URL");
    }
    return 0;
  }
  require(!newline && unfetchable.empty(), "fetched a URL that must fail: " + unfetchable);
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
