// Reply reading: the input is everything a server sends back to one fetch
// (redirect replies included, read on across reconnections), read through the
// one reader, both from memory and through the real transport over a fake
// socket. Each run must end with a body or with one of the errors a server
// can provoke, after at most seven requests, without a read on a closed
// connection. And the outcome must not depend on how the bytes are cut up:
// the same reply received in one piece and one byte at a time (and the
// requests accepted one byte per send) gives the same result. A CR put into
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
#include "fetch/web_client.h"
#include "scripted_peer.h"

namespace {

namespace failure = fetch::failure;

// The errors a server's reply may cause.
bool serverCanCause(const base::ErrorRecord& error) {
  for (const base::Failure& exact :
       {failure::closedBeforeReply, failure::unsupportedVersion, failure::invalidHeaders,
        failure::tooManyHeaders, failure::unexpectedSwitch, failure::disconnectedInBody,
        failure::prematureEnd, failure::locationExpected, failure::integerOutOfRange,
        failure::noScheme}) {
    if (fuzz::raisedExactly(error, exact)) return true;
  }
  for (const base::Failure& detailed :
       {failure::invalidVersion, failure::lengthMismatch, failure::invalidChunkSize,
        failure::invalidInteger, failure::httpError}) {
    if (fuzz::raisedAs(error, detailed)) return true;
  }
  if (error.kind == base::kind::RangeDefect) {
    // A status code beyond 599, or a redirect to a port beyond 16 bits.
    return error.message.starts_with("value out of range: ") &&
           (error.message.ends_with(" notin 0 .. 599") ||
            error.message.ends_with(" notin 0 .. 65535"));
  }
  // A status text shorter than three characters.
  return error.kind == base::kind::IndexDefect;
}

std::size_t countOf(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + part.size()))
    ++n;
  return n;
}

// A socket whose peer sends the script, at most piece bytes per call, and
// takes at most piece bytes per send.
class ScriptedSocket : public fetch::SocketIo {
 public:
  ScriptedSocket(std::string_view replies, std::size_t piece) : replies_(replies), piece_(piece) {}

  ssize_t receive(int descriptor, void* buffer, std::size_t length, int) override {
    fuzz::require(descriptor >= 0, "read after close");
    std::size_t n = std::min({length, piece_, replies_.size() - served_});
    std::memcpy(buffer, replies_.data() + served_, n);
    served_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t send(int descriptor, const void* bytes, std::size_t length, int) override {
    fuzz::require(descriptor >= 0, "send after close");
    std::size_t n = std::min(length, piece_);
    sent.append(static_cast<const char*>(bytes), n);
    return static_cast<ssize_t>(n);
  }

  std::string sent;
  int connections = 0;

 private:
  std::string_view replies_;
  std::size_t piece_;
  std::size_t served_ = 0;
};

struct Outcome {
  std::string body;
  std::string kind;  // empty when the fetch returned
  std::string message;
  std::string sent;
  int connections = 0;
};

Outcome fetchThrough(fetch::Connector connector) {
  Outcome outcome;
  {
    std::unique_ptr<fetch::WebClient> client = fuzz::scriptedClient(std::move(connector));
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
Outcome fetchFromMemory(std::string_view replies) {
  fuzz::PeerScript script;
  script.peer.replies = replies;
  Outcome outcome = fetchThrough(fuzz::scriptedConnector(script));
  outcome.sent = std::move(script.peer.sent);
  outcome.connections = script.connections;
  return outcome;
}

// The replies through the real transport over a socket that moves piece
// bytes per call in either direction.
Outcome fetchThroughSocket(std::string_view replies, std::size_t piece) {
  ScriptedSocket socket(replies, piece);
  Outcome outcome = fetchThrough([&socket](const std::string&, int, bool, fetch::TlsContext*) {
    ++socket.connections;
    // A real descriptor for the connection to own and close; the data goes
    // through the scripted socket.
    int descriptor = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    auto connection = std::make_unique<fetch::TransportConnection>(
        descriptor, AF_INET, fetch::TransportCalls{.socket = socket});
    return std::unique_ptr<fetch::ByteSource>(std::move(connection));
  });
  outcome.sent = std::move(socket.sent);
  outcome.connections = socket.connections;
  return outcome;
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
  std::string replies(reinterpret_cast<const char*>(data), size);
  Outcome whole = fetchFromMemory(replies);
  fuzz::require(whole.body.size() <= size, "a body longer than the reply");
  // Every request is a head ending in an empty line; a redirect Location comes
  // from one header line, so it cannot add line ends of its own. Six requests
  // at most, and once the replies run out one of them is sent again.
  std::size_t requests = countOf(whole.sent, "\r\n\r\n");
  fuzz::require(requests >= 1 && requests <= 7, "not between one and seven requests");
  fuzz::require(whole.sent.ends_with("\r\n\r\n"), "a request cut short");

  Outcome bytewise = fetchThroughSocket(replies, 1);
  // A new connection reads on from the shared script, which read-ahead moves
  // differently; only single-connection fetches must match exactly.
  if (whole.connections == 1 && bytewise.connections == 1) {
    fuzz::require(bytewise.kind == whole.kind && bytewise.message == whole.message,
                  "error differs when read a byte at a time: " + bytewise.message + " instead of " +
                      whole.message);
    fuzz::require(bytewise.body == whole.body, "body differs when read a byte at a time");
    fuzz::require(bytewise.sent == whole.sent, "request differs when sent a byte at a time");
  }

  std::string injected = withLoneCarriageReturn(replies);
  if (!injected.empty()) {
    requireRefused(fetchFromMemory(injected), "whole");
    requireRefused(fetchThroughSocket(injected, 1), "a byte at a time");
  }
  return 0;
}
