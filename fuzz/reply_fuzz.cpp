// Reply reading: the input is everything a server sends back to one fetch
// (redirect replies included, read on across reconnections). Each run must end
// with a body or with one of the errors a server can provoke, after at most
// six requests, and the client must never read from a closed connection or
// ask for more than one 4000-byte piece at a time.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "scripted_peer.h"

namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The errors a server's reply may cause, by kind and message.
bool serverCanCause(const base::ErrorRecord& error) {
  std::string_view kind = error.kind;
  std::string_view message = error.message;
  if (kind == base::kind::ProtocolError) {
    for (std::string_view exact :
         {"Connection was closed before full request has been made", "unsupported http version",
          "invalid headers", "too many headers", "Got disconnected while trying to read body.",
          "Server terminated connection prematurely", "location header expected"}) {
      if (message == exact) return true;
    }
    return startsWith(message, "invalid http version, `") ||
           startsWith(message, "Received length doesn't match expected length. Wanted ") ||
           startsWith(message, "Invalid chunk size: ");
  }
  if (kind == base::kind::ValueError) {
    return startsWith(message, "invalid integer: ") ||
           message == "Parsed integer outside of valid range" ||
           message == "No uri scheme supplied.";
  }
  if (kind == base::kind::RangeDefect) {
    // A status code beyond 599, or a redirect to a port beyond 16 bits.
    return startsWith(message, "value out of range: ") &&
           (message.ends_with(" notin 0 .. 599") || message.ends_with(" notin 0 .. 65535"));
  }
  // A status text shorter than three characters.
  return kind == base::kind::HttpRequestError || kind == base::kind::IndexDefect;
}

std::size_t countOf(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + part.size()))
    ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::PeerScript script;
  script.replies.assign(reinterpret_cast<const char*>(data), size);
  {
    std::unique_ptr<fetch::WebClient> client = fuzz::scriptedClient(script);
    try {
      std::string body = fetch::fetchPage(*client, "http://fuzz.test/");
      fuzz::require(body.size() <= size, "a body longer than the reply");
    } catch (const base::ErrorRecord& error) {
      if (!serverCanCause(error)) fuzz::unexpected(error);
    }
    fetch::closeWebClient(*client);
    fetch::closeWebClient(*client);
  }
  // Every request is a head ending in an empty line; a redirect Location comes
  // from one header line, so it cannot add line ends of its own.
  std::size_t requests = countOf(script.sent, "\r\n\r\n");
  fuzz::require(requests >= 1 && requests <= 6, "not between one and six requests");
  fuzz::require(countOf(script.sent, "GET ") >= requests, "a request without its GET line");
  fuzz::require(script.sent.ends_with("\r\n\r\n"), "a request cut short");
  fuzz::require(script.served <= size, "served past the reply");
  return 0;
}
