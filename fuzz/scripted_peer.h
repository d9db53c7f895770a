// A peer for the web client made of one byte buffer: every connection the
// client opens reads on from where the previous one stopped, so one input can
// hold a whole chain of redirect replies. Everything the client sends is kept.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fetch/web_client.h"
#include "support/memory_source.h"

namespace fuzz {

struct PeerScript {
  testing_support::MemoryPeer peer;  // replies across all connections, and all that was sent
  int connections = 0;
  std::vector<std::string> hosts;  // host and port of each connection, "host:port"
};

inline fetch::Connector scriptedConnector(PeerScript& script) {
  return [&script](const std::string& host, int port, bool, fetch::TlsContext*) {
    ++script.connections;
    script.hosts.push_back(host + ":" + std::to_string(port));
    return std::unique_ptr<fetch::ByteSource>(
        std::make_unique<testing_support::MemorySource>(script.peer));
  };
}

inline std::unique_ptr<fetch::WebClient> scriptedClient(fetch::Connector connector) {
  return fetch::makeWebClient(std::string(fetch::kProductToken), fetch::kRedirectLimit, nullptr,
                              std::nullopt, fetch::kNoWaitLimit, fetch::newHeaderTable(),
                              std::move(connector));
}

}  // namespace fuzz
