// A peer for the web client made of one byte buffer: every connection the
// client opens reads on from where the previous one stopped, so one input can
// hold a whole chain of redirect replies. Everything the client sends is kept.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "fetch/byte_stream.h"
#include "fetch/web_client.h"

namespace fuzz {

struct PeerScript {
  std::string replies;     // what the peer sends, across all connections
  std::size_t served = 0;  // bytes of replies handed out so far
  std::string sent;        // what the client sent, across all connections
  int connections = 0;
  std::vector<std::string> hosts;  // host and port of each connection, "host:port"
};

// The web client asks for at most this many bytes per read.
constexpr std::size_t kMostBytesPerRead = 4000;
// The transport's longest line; the rest of a longer line comes next.
constexpr std::size_t kLongestLine = 1000001;

class ScriptedStream : public fetch::ByteStream {
 public:
  explicit ScriptedStream(PeerScript& script) : script_(script) {}

  std::string receiveLine() override {
    require(!closed_, "read after close");
    std::string_view rest = std::string_view(script_.replies).substr(script_.served);
    if (rest.empty()) return {};
    std::size_t end = rest.find_first_of("\r\n");
    if (end == std::string_view::npos || end >= kLongestLine) {
      if (rest.size() >= kLongestLine) {
        script_.served += kLongestLine;
        return std::string(rest.substr(0, kLongestLine));
      }
      // The peer closed in the middle of a line: the partial line is dropped.
      script_.served = script_.replies.size();
      return {};
    }
    std::size_t ending =
        rest[end] == '\r' && end + 1 < rest.size() && rest[end + 1] == '\n' ? 2 : 1;
    script_.served += end + ending;
    if (end == 0 && ending > 0) return "\r\n";
    return std::string(rest.substr(0, end));
  }

  std::size_t receiveBytes(std::string& out, std::size_t n) override {
    require(!closed_, "read after close");
    require(n > 0 && n <= kMostBytesPerRead, "read of more than 4000 bytes or of none");
    std::size_t got = std::min(n, script_.replies.size() - script_.served);
    out.append(script_.replies, script_.served, got);
    script_.served += got;
    return got;
  }

  void sendAll(std::string_view bytes) override {
    require(!closed_, "send after close");
    script_.sent.append(bytes);
  }

  void close() override { closed_ = true; }

 private:
  PeerScript& script_;
  bool closed_ = false;
};

inline fetch::Connector scriptedConnector(PeerScript& script) {
  return [&script](const std::string& host, int port, bool, fetch::TlsContext*) {
    ++script.connections;
    script.hosts.push_back(host + ":" + std::to_string(port));
    return std::unique_ptr<fetch::ByteStream>(std::make_unique<ScriptedStream>(script));
  };
}

inline std::unique_ptr<fetch::WebClient> scriptedClient(PeerScript& script) {
  return fetch::makeWebClient(std::string(fetch::kProductToken), 5, nullptr, std::nullopt, -1,
                              fetch::newHeaderTable(), scriptedConnector(script));
}

}  // namespace fuzz
