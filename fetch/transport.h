// One TCP connection, optionally under TLS, with its 4000-byte read buffer.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "byte_stream.h"

namespace fetch {

struct TlsContext;
class TransportConnection;

// Resolves host and connects; raises OSError or IOError as the user reads them.
std::unique_ptr<TransportConnection> dialTcp(const std::string& host, int port);
// Runs the TLS client handshake and checks the server's identity.
void startTls(TlsContext* context, TransportConnection& connection, const std::string& host);

}  // namespace fetch
