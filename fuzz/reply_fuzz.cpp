// Reply reading: the input is everything a server sends back to one fetch,
// redirect replies included: one script per connection the client opens, the
// scripts parted by a 0xFF byte (a connection beyond them gets nothing). It is
// read through the one reader, both from memory and through the real
// transport over a fake socket. Each run must end with a body or with one of
// the errors a server can provoke, after at most seven requests, without a
// read on a closed connection. The outcome must not depend on how the bytes
// are cut up: the same replies received in one piece and one byte at a time
// (and the requests accepted one byte per send) give the same result. It must
// be the one a plain model of the reply rules gives: the same page or
// failure, and the same requests on the same connections, so a redirect's
// request never reads an answer hidden in the reply before it. A CR put into
// the status line, where it ends no line, must fail the reply either way.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "fetch/failures.h"
#include "fetch/transport.h"
#include "fetch/url.h"
#include "fetch/web_client.h"
#include "reply_model.h"
#include "support/memory_source.h"

namespace {

namespace failure = fetch::failure;

// The errors a server's reply may cause.
bool serverCanCause(const base::ErrorRecord& error) {
  for (const base::Failure& exact :
       {failure::closedBeforeReply, failure::unsupportedVersion, failure::invalidStatusCode,
        failure::invalidHeaders, failure::tooManyHeaders, failure::unexpectedSwitch,
        failure::disconnectedInBody, failure::prematureEnd, failure::locationExpected,
        failure::integerOutOfRange, failure::noScheme, failure::noHost,
        failure::invalidChunkEnding}) {
    if (fuzz::raisedExactly(error, exact)) return true;
  }
  for (const base::Failure& detailed :
       {failure::invalidVersion, failure::lengthMismatch, failure::invalidChunkSize,
        failure::invalidInteger, failure::httpError, failure::tooManyRedirects,
        failure::unsupportedScheme}) {
    if (fuzz::raisedAs(error, detailed)) return true;
  }
  if (error.kind == base::kind::RangeDefect) {
    // A status code beyond 599, or a redirect to a port beyond 16 bits.
    return error.message.starts_with("value out of range: ") &&
           (error.message.ends_with(" notin 0 .. 599") ||
            error.message.ends_with(" notin 0 .. 65535"));
  }
  // A status text shorter than three characters; any other index fault is
  // the client's own.
  return error.kind == base::kind::IndexDefect && !error.trace.empty() &&
         std::string_view(error.trace.back().routine) == "statusCode" &&
         (error.message == base::messageOf(base::failure::emptyContainer) ||
          error.message == base::messageOf(base::failure::indexOutside, {"2", "0"}) ||
          error.message == base::messageOf(base::failure::indexOutside, {"2", "1"}));
}

// Parts the connection scripts; the byte is rare in replies and one
// mutation away from any input.
constexpr char kNextConnection = '\xff';

std::vector<std::string_view> connectionScripts(std::string_view input) {
  std::vector<std::string_view> scripts;
  for (;;) {
    std::size_t cut = input.find(kNextConnection);
    scripts.push_back(input.substr(0, cut));
    if (cut == std::string_view::npos) return scripts;
    input.remove_prefix(cut + 1);
  }
}

// The script of the n-th connection opened: none once they run out.
std::string_view scriptOf(const std::vector<std::string_view>& scripts, std::size_t n) {
  return n < scripts.size() ? scripts[n] : std::string_view();
}

std::size_t countOf(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + part.size()))
    ++n;
  return n;
}

// A socket whose peer sends each connection's script, at most piece bytes per
// call, and takes at most piece bytes per send.
class ScriptedSocket : public fetch::SocketIo {
 public:
  ScriptedSocket(const std::vector<std::string_view>& scripts, std::size_t piece)
      : scripts_(scripts), piece_(piece) {}

  // The next connection starts: it plays the next script.
  void connect() {
    replies_ = scriptOf(scripts_, sent.size());
    served_ = 0;
    sent.emplace_back();
  }

  ssize_t receive(int descriptor, void* buffer, std::size_t length, int) override {
    fuzz::require(descriptor >= 0, "read after close");
    std::size_t n = std::min({length, piece_, replies_.size() - served_});
    if (n > 0) std::memcpy(buffer, replies_.data() + served_, n);
    served_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t send(int descriptor, const void* bytes, std::size_t length, int) override {
    fuzz::require(descriptor >= 0, "send after close");
    std::size_t n = std::min(length, piece_);
    sent.back().append(static_cast<const char*>(bytes), n);
    return static_cast<ssize_t>(n);
  }

  std::vector<std::string> sent;  // per connection

 private:
  const std::vector<std::string_view>& scripts_;
  std::size_t piece_;
  std::string_view replies_;
  std::size_t served_ = 0;
};

struct Outcome {
  std::string body;
  std::string kind;  // empty when the fetch returned
  std::string message;
  std::vector<std::string> sent;  // per connection
};

Outcome fetchThrough(fetch::Connector connector) {
  Outcome outcome;
  {
    std::unique_ptr<fetch::WebClient> client = fetch::makeWebClient(
        std::string(fetch::kProductToken), fetch::kRedirectLimit, nullptr, std::nullopt,
        fetch::kNoWaitLimit, fetch::newHeaderTable(), std::move(connector));
    try {
      outcome.body = fetch::fetchPage(*client, "http://fuzz.test/").view();
    } catch (const base::ErrorRecord& error) {
      if (!serverCanCause(error)) fuzz::unexpected(error);
      outcome.kind = error.kind;
      outcome.message = error.message;
    }
    fetch::closeWebClient(*client);
    fetch::closeWebClient(*client);
  }
  return outcome;
}

// The replies from memory, in one piece per read.
Outcome fetchFromMemory(const std::vector<std::string_view>& scripts) {
  std::vector<std::unique_ptr<testing_support::MemoryPeer>> peers;
  Outcome outcome = fetchThrough([&](const std::string&, int, bool, fetch::TlsContext*) {
    peers.push_back(std::make_unique<testing_support::MemoryPeer>());
    peers.back()->replies = scriptOf(scripts, peers.size() - 1);
    return std::unique_ptr<fetch::ByteSource>(
        std::make_unique<testing_support::MemorySource>(*peers.back()));
  });
  for (const auto& peer : peers) outcome.sent.push_back(peer->sent);
  return outcome;
}

// The replies through the real transport over a socket that moves piece
// bytes per call in either direction.
Outcome fetchThroughSocket(const std::vector<std::string_view>& scripts, std::size_t piece) {
  ScriptedSocket socket(scripts, piece);
  Outcome outcome = fetchThrough([&socket](const std::string&, int, bool, fetch::TlsContext*) {
    socket.connect();
    // A real descriptor for the connection to own and close; the data goes
    // through the scripted socket.
    int descriptor = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    auto connection = std::make_unique<fetch::TransportConnection>(
        descriptor, AF_INET, fetch::TransportCalls{.socket = socket});
    return std::unique_ptr<fetch::ByteSource>(std::move(connection));
  });
  outcome.sent = std::move(socket.sent);
  return outcome;
}

fuzz::model::Target targetOf(std::string_view url) {
  fetch::UrlParts parts = fetch::parseUrl(url);
  return {parts.scheme, parts.host, parts.port, parts.path, parts.query, parts.bracketedHost};
}

// The fetch as the model of the rules says it must end.
void requireAsModelled(const std::vector<std::string_view>& scripts, const Outcome& got) {
  const char* kStart = "http://fuzz.test/";
  fuzz::model::Fetch expected = fuzz::model::fetch(scripts, targetOf(kStart), targetOf,
                                                   fetch::kProductToken, fetch::kRedirectLimit);
  if (expected.failed) {
    fuzz::require(
        got.kind == expected.failed->kind && got.message == expected.failed->message,
        "the model fails with " + expected.failed->message + " [" + expected.failed->kind +
            "], the client " +
            (got.kind.empty() ? "returns a page" : "with " + got.message + " [" + got.kind + "]"));
  } else {
    fuzz::require(got.kind.empty(), "the model returns a page, the client fails with " +
                                        got.message + " [" + got.kind + "]");
    fuzz::require(got.body == expected.page, "the page differs from the model's");
  }
  fuzz::require(got.sent.size() == expected.sent.size(),
                "the model opens " + std::to_string(expected.sent.size()) +
                    " connections, the client " + std::to_string(got.sent.size()));
  for (std::size_t i = 0; i < got.sent.size(); ++i) {
    fuzz::require(got.sent[i] == expected.sent[i],
                  "connection " + std::to_string(i) + " carries other requests than the model's");
  }
}

// The replies with a CR put after the first byte of a first line of at least
// two bytes, where it can be no part of the line's ending; empty when there
// is no such line.
std::string withLoneCarriageReturn(std::string_view replies) {
  std::size_t lf = replies.find('\n');
  if (lf == std::string_view::npos) return {};
  std::size_t end = lf > 0 && replies[lf - 1] == '\r' ? lf - 1 : lf;
  if (end < 2) return {};
  return std::string(replies.substr(0, 1)) + '\r' + std::string(replies.substr(1));
}

// A status line that holds a CR fails the reply, however its bytes arrive:
// a reader that took the CR for a line end would see a header there.
void requireRefused(const Outcome& outcome, std::string_view how) {
  fuzz::require(outcome.kind == failure::invalidHeaders.kind &&
                    outcome.message == base::messageOf(failure::invalidHeaders),
                std::string("a lone CR in the status line was accepted ") + std::string(how) +
                    ": " + outcome.message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> scripts = connectionScripts(input);
  Outcome whole = fetchFromMemory(scripts);
  fuzz::require(whole.body.size() <= size, "a body longer than the reply");
  // Every request is a head ending in an empty line; a redirect Location comes
  // from one header line, so it cannot add line ends of its own. One request
  // and one per redirect followed, each sent once more when a reused
  // connection gives nothing back.
  constexpr std::size_t kMostRequests = 2 * (fetch::kRedirectLimit + 1);
  std::string sent;
  for (const std::string& requests : whole.sent) sent += requests;
  std::size_t requests = countOf(sent, "\r\n\r\n");
  fuzz::require(requests >= 1 && requests <= kMostRequests, "too few or too many requests");
  fuzz::require(sent.ends_with("\r\n\r\n"), "a request cut short");
  requireAsModelled(scripts, whole);

  Outcome bytewise = fetchThroughSocket(scripts, 1);
  fuzz::require(bytewise.kind == whole.kind && bytewise.message == whole.message,
                "error differs when read a byte at a time: " + bytewise.message + " instead of " +
                    whole.message);
  fuzz::require(bytewise.body == whole.body, "body differs when read a byte at a time");
  fuzz::require(bytewise.sent == whole.sent, "requests differ when sent a byte at a time");

  std::string injected = withLoneCarriageReturn(scripts.front());
  if (!injected.empty()) {
    std::vector<std::string_view> withCr = scripts;
    withCr.front() = injected;
    requireRefused(fetchFromMemory(withCr), "whole");
    requireRefused(fetchThroughSocket(withCr, 1), "a byte at a time");
  }
  return 0;
}
