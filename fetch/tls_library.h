// Process-wide TLS: OpenSSL loaded at run time, the default context and the
// CA certificate search.
#pragma once

#include <memory>
#include <string>
#include <vector>

struct ssl_ctx_st;  // the library's SSL_CTX

namespace fetch {

// Where a library file is looked for: a base name and the suffixes tried after
// it, in order. Messages write the list as base(suffix|suffix|...).
struct LibraryCandidates {
  std::string base;
  std::vector<std::string> suffixes;
  std::string pattern() const;
};

// The names the product tries for libcrypto and libssl.
const LibraryCandidates& cryptoLibraryCandidates();
const LibraryCandidates& sslLibraryCandidates();

// At start-up. Writes its own message and exits with status 1 when a library
// or a required function is missing.
void loadTlsLibrary(const LibraryCandidates& crypto = cryptoLibraryCandidates(),
                    const LibraryCandidates& ssl = sslLibraryCandidates());
void initTlsLibrary();

// One TLS configuration, shared by the connections made from it.
struct TlsContext {
  ssl_ctx_st* handle = nullptr;
  std::string caSource;  // the CA file or directory that loaded

  TlsContext() = default;
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  ~TlsContext();
};

// The fixed CA locations the product searches, in order.
const std::vector<std::string>& defaultCaLocations();

// The shared context, built on the first call with the fixed CA locations and
// kept until the process ends.
TlsContext* defaultTlsContext();
std::unique_ptr<TlsContext> makeTlsContext(const std::vector<std::string>& caLocations);

// Loads the first location that the library accepts into the context and
// returns it (a file, or a directory of hashed certificates); empty when none.
std::string findCaCertificates(TlsContext& context, const std::vector<std::string>& locations);

// Raises SslError from the library's error queue.
[[noreturn]] void raiseTlsError();

}  // namespace fetch
