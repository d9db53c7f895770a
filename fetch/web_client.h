// The web client: one GET per URL and per redirect over HTTP/1.1, plain or TLS.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "buffered_reader.h"
#include "byte_source.h"
#include "headers.h"
#include "page_text.h"
#include "url.h"

namespace fetch {

struct TlsContext;

// The user-agent token of every request: 20 ASCII characters.
extern const std::string_view kProductToken;
// Redirects one fetch follows; a redirect in the reply after the last one
// fails the fetch.
inline constexpr int kRedirectLimit = 5;
// The wait limit that never runs out: a silent server waits until the user
// interrupts the run.
inline constexpr int kNoWaitLimit = -1;

// Opens a connection to host and port, under TLS (checked against host) when
// tls is set. The client's only way to the network, so tests can hand it
// scripted sources.
using Connector = std::function<std::unique_ptr<ByteSource>(const std::string& host, int port,
                                                            bool tls, TlsContext* context)>;

// Dials TCP and, for tls, runs the handshake; a failed handshake closes the socket.
std::unique_ptr<ByteSource> openTransport(const std::string& host, int port, bool tls,
                                          TlsContext* context);

// The client's settings and its one open connection. makeWebClient checks that
// no wait limit and no proxy is asked for, so neither is kept.
struct WebClient {
  std::string agentToken;  // the user-agent value; none is sent when empty
  int redirectLimit = kRedirectLimit;
  TlsContext* tlsContext = nullptr;  // shared, outlives the client
  HeaderTable extraHeaders;          // added to every request
  Connector connector;
  std::unique_ptr<BufferedReader> connection;  // null when none is open
  UrlParts currentUrl;  // host, scheme and port the connection was opened for

  bool connected() const { return connection != nullptr; }
};

std::unique_ptr<WebClient> makeWebClient(std::string agentToken, int redirectLimit,
                                         TlsContext* tlsContext, std::optional<UrlParts> proxyUrl,
                                         int waitLimit, HeaderTable extraHeaders,
                                         Connector connector = openTransport);
// The body of the final reply after at most redirectLimit redirects, of an
// http or https URL with a host. The
// connection stays open for the next fetch when the reply allows it.
PageText fetchPage(WebClient& client, std::string_view url);
// Closes the connection if one is open; closing twice is harmless.
void closeWebClient(WebClient& client);

}  // namespace fetch
