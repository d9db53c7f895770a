// The web client: one GET per URL and per redirect over HTTP/1.1, plain or TLS.
#pragma once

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

struct WebClient;  // fields as the client's settings and its one connection

std::unique_ptr<WebClient> makeWebClient(std::string agentToken, int redirectLimit,
                                         TlsContext* tlsContext,
                                         std::optional<UrlParts> proxyUrl, int waitLimit,
                                         HeaderTable extraHeaders);
// The body of the final reply after at most redirectLimit redirects.
std::string fetchPage(WebClient& client, std::string_view url);
void closeWebClient(WebClient& client);

}  // namespace fetch
