// A second, plain reading of the reply rules, for the reply fuzzer to check
// the client against: what a fetch must end with (the page, or which failure)
// and which requests go out on which connection. It is written from the rules
// as the product states them, not from the client's code, and favours being
// obviously right over being fast: whole strings, one pass per rule.
//
// Left out, because a fuzz input is far too short to reach them: the line
// cut at kMaxLineLength, the head's byte cap and its cap on names.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/error.h"
#include "fetch/failures.h"

namespace fuzz::model {

namespace failure = fetch::failure;

// A fetch that ends in a failure: the kind and the message the user reads.
struct Failed {
  std::string kind;
  std::string message;
};

[[noreturn]] inline void fail(const base::Failure& entry, std::string_view detail = {}) {
  throw Failed{std::string(entry.kind), base::messageOf(entry, detail)};
}

[[noreturn]] inline void fail(const base::Failure& entry,
                              std::initializer_list<std::string_view> details) {
  throw Failed{std::string(entry.kind), base::messageOf(entry, details)};
}

// A number outside lowest .. highest, reported as the guarded conversions do.
[[noreturn]] inline void outOfRange(std::int64_t value, std::int64_t lowest, std::int64_t highest) {
  fail(base::failure::valueOutside,
       {std::to_string(value), std::to_string(lowest), std::to_string(highest)});
}

// What a request goes to: the parts of a URL the rules look at.
struct Target {
  std::string scheme, host, port, path, query;
  bool bracketedHost = false;
};

// The URL rules are the URL records' own (the URL fuzzer checks them); the
// model only asks them for the parts of a Location.
using ParseUrl = std::function<Target(std::string_view)>;

// One connection's bytes from the server, read front to back.
struct Peer {
  std::string_view bytes;
  std::size_t at = 0;

  std::string_view rest() const { return bytes.substr(at); }

  // A line without its ending: LF, with the CR before it if there is one.
  // Nothing when the data ends first; a partial line is then lost.
  std::optional<std::string> line() {
    std::size_t lf = bytes.find('\n', at);
    if (lf == std::string_view::npos) {
      at = bytes.size();
      return std::nullopt;
    }
    std::string_view text = bytes.substr(at, lf - at);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    at = lf + 1;
    return std::string(text);
  }

  // Up to n bytes; fewer only at the end of the data.
  std::string_view take(std::size_t n) {
    std::string_view taken = rest().substr(0, n);
    at += taken.size();
    return taken;
  }
};

inline bool holdsCr(std::string_view text) {
  return text.find('\r') != std::string_view::npos;
}

inline bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), base::isDigit);
}

inline std::string_view trimmed(std::string_view text) {
  while (!text.empty() && base::isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && base::isBlank(text.back())) text.remove_suffix(1);
  return text;
}

inline std::vector<std::string_view> listItems(std::string_view value) {
  std::vector<std::string_view> items;
  for (;;) {
    std::size_t comma = value.find(',');
    items.push_back(trimmed(value.substr(0, comma)));
    if (comma == std::string_view::npos) return items;
    value.remove_prefix(comma + 1);
  }
}

// The integer rule of the product: an optional sign, then digits, with
// underscores allowed between digits. Read left to right, the first fault
// decides: a digit that takes the magnitude past 2^63 is out of range, any
// other misplaced character makes the text no integer. Only at the end is a
// positive 2^63 found out of range.
inline std::int64_t integer(std::string_view text) {
  constexpr std::uint64_t kMost = std::uint64_t{1} << 63;
  std::size_t i = text.empty() || (text[0] != '+' && text[0] != '-') ? 0 : 1;
  bool negative = i == 1 && text[0] == '-';
  std::uint64_t magnitude = 0;
  bool digitBefore = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (base::isDigit(c)) {
      std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
      if (magnitude > (kMost - digit) / 10) fail(failure::integerOutOfRange);
      magnitude = magnitude * 10 + digit;
      digitBefore = true;
    } else if (c == '_' && digitBefore) {
      while (i + 1 < text.size() && text[i + 1] == '_') ++i;
      if (i + 1 >= text.size() || !base::isDigit(text[i + 1])) fail(failure::invalidInteger, text);
    } else {
      fail(failure::invalidInteger, text);
    }
  }
  if (!digitBefore) fail(failure::invalidInteger, text);
  if (!negative && magnitude == kMost) fail(failure::integerOutOfRange);
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

struct Field {
  std::string name;  // lower case
  std::string value;
};

struct Reply {
  std::string version;
  std::string status;
  std::vector<Field> fields;
  std::int64_t code = 0;
  std::string body;
  bool reusable = false;

  bool has(std::string_view name) const {
    return std::any_of(fields.begin(), fields.end(),
                       [&](const Field& f) { return f.name == name; });
  }
  std::string_view first(std::string_view name) const {
    for (const Field& f : fields) {
      if (f.name == name) return f.value;
    }
    return {};
  }
  // Every item of every field line of the name, in order.
  std::vector<std::string_view> items(std::string_view name) const {
    std::vector<std::string_view> all;
    for (const Field& f : fields) {
      if (f.name != name) continue;
      for (std::string_view item : listItems(f.value)) all.push_back(item);
    }
    return all;
  }
};

// A field line: a name of at least one byte before the first colon; the
// value is the rest, blanks trimmed. No line of a head may hold a CR.
inline Field fieldLine(std::string_view line) {
  std::size_t colon = line.find(':');
  if (holdsCr(line) || colon == 0 || colon == std::string_view::npos) fail(failure::invalidHeaders);
  return Field{base::lowerAscii(line.substr(0, colon)),
               std::string(trimmed(line.substr(colon + 1)))};
}

// The head's lines up to the empty one; false when the data ends first.
inline bool head(Peer& peer, Reply& reply) {
  bool first = true;
  for (;;) {
    std::optional<std::string> line = peer.line();
    if (!line) return false;
    if (line->empty()) return true;
    if (!std::exchange(first, false)) {
      reply.fields.push_back(fieldLine(*line));
      continue;
    }
    if (holdsCr(*line)) fail(failure::invalidHeaders);
    if (!base::equalsIgnoringCase(std::string_view(*line).substr(0, 5), "HTTP/")) {
      fail(failure::invalidVersion, *line);
    }
    reply.version = line->substr(5, 3);
    if (reply.version != "1.1" && reply.version != "1.0") fail(failure::unsupportedVersion);
    std::size_t text = 8;
    while (text < line->size() && base::isBlank((*line)[text])) ++text;
    reply.status = line->substr(text);
  }
}

// Three digits at the start of the status text, then a blank or its end,
// from 100 to 599. The older rows keep their reports: too short a text, three
// characters that are no integer, a code above 599.
inline std::int64_t statusCode(std::string_view status) {
  if (status.empty()) fail(base::failure::emptyContainer);
  if (status.size() < 3)
    fail(base::failure::indexOutside, {"2", std::to_string(status.size() - 1)});
  std::string_view three = status.substr(0, 3);
  std::int64_t code = integer(three);
  if (code > 599) outOfRange(code, 0, 599);
  bool ended = status.size() == 3 || base::isBlank(status[3]);
  if (!allDigits(three) || !ended || code < 100) fail(failure::invalidStatusCode);
  return code;
}

// Chunks, then trailer lines up to the empty line. Returns whether the data
// ended with them, which leaves nothing to reuse.
inline bool chunks(Peer& peer, std::string& body) {
  for (;;) {
    std::optional<std::string> line = peer.line();
    if (!line) fail(failure::prematureEnd);
    std::string shown = line->empty() ? std::string("\r\n") : *line;
    std::string_view size = std::string_view(*line).substr(0, line->find(';'));
    // At least one hex digit, and a size that fits in a signed 64-bit number.
    std::string_view significant = size.substr(std::min(size.find_first_not_of('0'), size.size()));
    if (holdsCr(*line) || size.empty() || significant.size() > 16) {
      fail(failure::invalidChunkSize, shown);
    }
    std::uint64_t value = 0;
    for (char c : size) {
      if (base::hexDigitValue(c) < 0) fail(failure::invalidChunkSize, shown);
      value = value << 4 | static_cast<std::uint64_t>(base::hexDigitValue(c));
    }
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      fail(failure::invalidChunkSize, shown);
    }
    if (value == 0) break;
    if (peer.rest().size() < value) fail(failure::prematureEnd);
    body += peer.take(value);
    // The data's line end: CR LF or a lone LF, and nothing else.
    std::string_view ending = peer.rest().substr(0, 2);
    if (ending.starts_with('\n')) {
      peer.take(1);
    } else if (ending == "\r\n") {
      peer.take(2);
    } else if (ending.empty() || ending == "\r") {
      fail(failure::prematureEnd);
    } else {
      fail(failure::invalidChunkEnding);
    }
  }
  for (;;) {
    std::optional<std::string> line = peer.line();
    if (!line) return true;
    if (line->empty()) return false;
    fieldLine(*line);
  }
}

// The body as the framing says, and whether the connection may carry more.
inline bool body(Peer& peer, Reply& reply) {
  if (reply.code == 204 || reply.code == 304) return true;
  if (reply.has("transfer-encoding")) {
    std::string_view last;
    for (std::string_view item : reply.items("transfer-encoding")) {
      if (!item.empty()) last = item;
    }
    if (base::equalsIgnoringCase(last, "chunked")) {
      return !chunks(peer, reply.body) && !reply.has("content-length");
    }
    reply.body = peer.take(std::string_view::npos);
    return false;
  }
  std::optional<std::string_view> length;
  for (std::string_view item : reply.items("content-length")) {
    auto number = [](std::string_view t) {
      return t.substr(std::min(t.find_first_not_of('0'), t.size()));
    };
    if (!length) {
      length = item;
    } else if (item != *length &&
               !(allDigits(item) && allDigits(*length) && number(item) == number(*length))) {
      fail(failure::invalidHeaders);
    }
  }
  if (!length || length->empty()) {
    reply.body = peer.take(std::string_view::npos);
    return false;
  }
  std::int64_t wanted = integer(*length);
  if (!allDigits(*length)) fail(failure::invalidHeaders);
  if (wanted == 0) return true;
  std::string_view got = peer.take(static_cast<std::size_t>(wanted));
  if (got.empty()) fail(failure::disconnectedInBody);
  if (got.size() < static_cast<std::size_t>(wanted)) {
    fail(failure::lengthMismatch, std::to_string(wanted) + " got: " + std::to_string(got.size()));
  }
  reply.body = got;
  return true;
}

// The reply to one request, or nothing when not a byte of one came.
inline std::optional<Reply> reply(Peer& peer) {
  bool answered = !peer.rest().empty();
  Reply reply;
  for (;;) {
    if (!head(peer, reply)) {
      if (!answered) return std::nullopt;
      fail(failure::closedBeforeReply);
    }
    reply.code = statusCode(reply.status);
    if (reply.code < 100 || reply.code > 199 || reply.code == 101) break;
    reply = Reply{};
  }
  if (reply.code == 101) fail(failure::unexpectedSwitch);
  bool framed = body(peer, reply);
  std::vector<std::string_view> connection = listItems(reply.first("connection"));
  auto holds = [&](std::string_view token) {
    return std::any_of(connection.begin(), connection.end(), [&](std::string_view item) {
      return base::equalsIgnoringCase(item, token);
    });
  };
  // HTTP/1.0 keeps a connection only on request, and never with codings.
  bool kept = !holds("close") &&
              (reply.version == "1.1" || (holds("keep-alive") && !reply.has("transfer-encoding")));
  reply.reusable = framed && kept;
  return reply;
}

// What a whole fetch must give.
struct Fetch {
  std::optional<Failed> failed;
  std::string page;
  std::vector<std::string> sent;  // per connection opened, in order
};

inline std::string request(const Target& to, std::string_view agent) {
  std::string target = (to.path.starts_with('/') ? "" : "/") + to.path;
  if (!to.query.empty()) target += "?" + to.query;
  std::string host = to.bracketedHost ? "[" + to.host + "]" : to.host;
  if (!to.port.empty()) host += ":" + to.port;
  return "GET " + target + " HTTP/1.1\r\nHost: " + host +
         "\r\nConnection: Keep-Alive\r\nuser-agent: " + std::string(agent) + "\r\n\r\n";
}

// Follows one fetch of start over the connections' scripts, the n-th opened
// connection reading the n-th script (none when they run out).
inline Fetch fetch(const std::vector<std::string_view>& scripts, Target start,
                   const ParseUrl& parseUrl, std::string_view agent, int redirectLimit) {
  Fetch result;
  std::optional<Peer> open;
  Target openFor;
  auto connect = [&](const Target& to) {
    if (!to.port.empty()) {
      std::int64_t port = integer(to.port);
      if (port < 0 || port > 65535) outOfRange(port, 0, 65535);
    }
    std::size_t n = result.sent.size();
    open = Peer{n < scripts.size() ? scripts[n] : std::string_view()};
    openFor = to;
    result.sent.emplace_back();
  };
  try {
    Target to = std::move(start);
    for (int redirects = 0;; ++redirects) {
      // Only http and https, to a named host.
      if (to.scheme.empty()) fail(failure::noScheme);
      if (!base::equalsIgnoringCase(to.scheme, "http") &&
          !base::equalsIgnoringCase(to.scheme, "https")) {
        fail(failure::unsupportedScheme, to.scheme);
      }
      if (to.host.empty()) fail(failure::noHost);
      bool reused =
          open && openFor.host == to.host && openFor.scheme == to.scheme && openFor.port == to.port;
      if (!reused) connect(to);
      result.sent.back() += request(to, agent);
      std::optional<Reply> got = reply(*open);
      if (!got && reused) {
        // The server closed the idle connection before the request came.
        connect(to);
        result.sent.back() += request(to, agent);
        got = reply(*open);
      }
      if (!got) fail(failure::closedBeforeReply);
      if (!got->reusable) open.reset();
      bool redirect = got->code == 301 || got->code == 302 || got->code == 303 ||
                      got->code == 307 || got->code == 308;
      if (!redirect) {
        if (got->code >= 400 && got->code <= 599) fail(failure::httpError, got->status);
        result.page = std::move(got->body);
        return result;
      }
      // One redirect more than the limit is never followed nor taken for the page.
      if (redirects == redirectLimit) fail(failure::tooManyRedirects, got->status);
      std::string_view location = got->first("location");
      if (location.empty()) fail(failure::locationExpected);
      Target next = parseUrl(location);
      if (next.host.empty() && !next.path.empty()) {
        // A Location without a host keeps the scheme, host and port.
        to.path = std::move(next.path);
        to.query = std::move(next.query);
      } else {
        to = std::move(next);
      }
    }
  } catch (const Failed& failed) {
    result.failed = failed;
  }
  return result;
}

}  // namespace fuzz::model
