// Process-wide TLS: OpenSSL loaded at run time, the default context and the
// CA certificate search.
#pragma once

#include <string>
#include <vector>

namespace fetch {

// At start-up. Writes its own message and exits with status 1 when a library
// or a required function is missing.
void loadTlsLibrary();
void initTlsLibrary();

struct TlsContext;  // wraps the library's SSL_CTX

// The fixed CA locations the product searches, in order.
const std::vector<std::string>& defaultCaLocations();

// The shared context, built on the first call with the fixed CA locations.
TlsContext* defaultTlsContext();
TlsContext* makeTlsContext(const std::vector<std::string>& caLocations);

// Raises SslError from the library's error queue.
[[noreturn]] void tlsErrorText();

}  // namespace fetch
