// A peer for the web client made of one byte buffer: every connection the
// client opens reads on from where the previous one stopped, so one input can
// hold a whole chain of redirect replies. Everything the client sends is kept.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fetch/memory_source.h"
#include "fetch/web_client.h"

namespace fuzz {

struct PeerScript {
  fetch::MemoryPeer peer;  // replies across all connections, and all that was sent
  int connections = 0;
  std::vector<std::string> hosts;  // host and port of each connection, "host:port"
};

inline fetch::Connector scriptedConnector(PeerScript& script) {
  return [&script](const std::string& host, int port, bool, fetch::TlsContext*) {
    ++script.connections;
    script.hosts.push_back(host + ":" + std::to_string(port));
    return std::unique_ptr<fetch::ByteSource>(std::make_unique<fetch::MemorySource>(script.peer));
  };
}

inline std::unique_ptr<fetch::WebClient> scriptedClient(fetch::Connector connector) {
  return fetch::makeWebClient(std::string(fetch::kProductToken), fetch::kRedirectLimit, nullptr,
                              std::nullopt, fetch::kNoWaitLimit, fetch::newHeaderTable(),
                              std::move(connector));
}

// Whether error is the catalogue entry, with any detail in place of "$1"
// (or after its text, when it has none).
inline bool raisedAs(const base::ErrorRecord& error, const base::Failure& entry) {
  if (error.kind != entry.kind) return false;
  std::string_view message = error.message;
  std::string_view text = entry.text;
  std::size_t hole = text.find("$1");
  if (hole == std::string_view::npos) return message.starts_with(text);
  return message.size() >= text.size() - 2 && message.starts_with(text.substr(0, hole)) &&
         message.ends_with(text.substr(hole + 2));
}

// Whether error is exactly the entry, with no detail.
inline bool raisedExactly(const base::ErrorRecord& error, const base::Failure& entry) {
  return error.kind == entry.kind && error.message == base::messageOf(entry);
}

}  // namespace fuzz
