// The web client: one GET per URL and per redirect over HTTP/1.1, plain or TLS.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "byte_stream.h"
#include "headers.h"
#include "url.h"

namespace fetch {

struct TlsContext;

// The user-agent token of every request: 20 ASCII characters.
extern const std::string_view kProductToken;

// Opens a connection to host and port, under TLS (checked against host) when
// tls is set. The client's only way to the network, so tests can hand it
// scripted streams.
using Connector = std::function<std::unique_ptr<ByteStream>(const std::string& host, int port,
                                                            bool tls, TlsContext* context)>;

// Dials TCP and, for tls, runs the handshake; a failed handshake closes the socket.
std::unique_ptr<ByteStream> openTransport(const std::string& host, int port, bool tls,
                                          TlsContext* context);

struct WebClient {
  std::string agentToken;  // the user-agent value; none is sent when empty
  int redirectLimit = 5;
  int waitLimit = -1;  // milliseconds per network wait; -1 waits forever
  std::optional<UrlParts> proxyUrl;
  TlsContext* tlsContext = nullptr;  // shared, outlives the client
  HeaderTable extraHeaders;          // added to every request
  Connector connector;
  std::unique_ptr<ByteStream> connection;
  bool connected = false;
  UrlParts currentUrl;     // host, scheme and port the connection was opened for
  std::string bodyBuffer;  // the body of the reply being read
  bool wantBody = true;
};

std::unique_ptr<WebClient> makeWebClient(std::string agentToken, int redirectLimit,
                                         TlsContext* tlsContext, std::optional<UrlParts> proxyUrl,
                                         int waitLimit, HeaderTable extraHeaders,
                                         Connector connector = openTransport);
// The body of the final reply after at most redirectLimit redirects. The
// connection stays open for the next fetch.
std::string fetchPage(WebClient& client, std::string_view url);
// Closes the connection if one is open; closing twice is harmless.
void closeWebClient(WebClient& client);

}  // namespace fetch
