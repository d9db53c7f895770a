// Process-wide TLS: OpenSSL loaded at run time, the default context and the
// CA certificate search.
#pragma once

#include <memory>
#include <source_location>
#include <string>
#include <vector>

struct ssl_ctx_st;     // the library's SSL_CTX
struct ssl_method_st;  // the library's SSL_METHOD
struct ssl_st;         // the library's SSL
struct x509_st;        // the library's X509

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

// The server's certificate of a session, which the caller frees; null when the
// server sent none.
using PeerCertificateFunction = x509_st* (*)(const ssl_st* session);

// The library calls that building a context makes, and those that tell what
// became of a session's failed call, so a test can play a library of another
// version, one whose loads fail the way they do when memory runs out, or one
// that answers what a real peer cannot make it answer. The results are the
// library's own. Lookups that raise when the library lacks a function take
// the caller's line for the trace.
class TlsContextCalls {
 public:
  virtual ~TlsContextCalls() = default;
  // 0 when the library reports no version.
  virtual unsigned long version(std::source_location where);
  // Null when the library refuses.
  virtual ssl_ctx_st* newContext(const ssl_method_st* method);
  virtual int setCipherList(ssl_ctx_st* context, const char* ciphers);
  // The TLS 1.3 suites; raises LibraryError when the library has no such call.
  virtual int setSuites(ssl_ctx_st* context, const char* suites, std::source_location where);
  virtual long control(ssl_ctx_st* context, int command, long value);
  virtual void setVerify(ssl_ctx_st* context, int mode);
  // Exactly one of file and directory is set.
  virtual int loadVerifyLocations(ssl_ctx_st* context, const char* file, const char* directory);
  // The oldest queued error, taken off the queue; 0 when the queue is empty.
  virtual unsigned long takeError();
  // The newest queued error, left in place; 0 when the queue is empty.
  virtual unsigned long lastError();
  virtual std::string errorText(unsigned long code);
  // The class of failure (SSL_get_error) of a session call that returned result.
  virtual int sessionFailure(ssl_st* session, int result);
  // Null when the library has neither function that gets the peer certificate.
  virtual PeerCertificateFunction peerCertificateFunction();
  // The loaded library.
  static TlsContextCalls& library();
};

// The fixed CA locations the product searches, in order.
const std::vector<std::string>& defaultCaLocations();

// The shared context, built on the first call with the fixed CA locations and
// kept until the process ends.
TlsContext* defaultTlsContext();
// Throws std::bad_alloc when the library ran out of memory on the way.
std::unique_ptr<TlsContext> makeTlsContext(const std::vector<std::string>& caLocations,
                                           TlsContextCalls& calls = TlsContextCalls::library());

// Loads the first location that the library accepts into the context and
// returns it (a file, or a directory of hashed certificates); empty when none.
// A load that the library refused for want of memory ends the search with
// std::bad_alloc: the certificates may well be there.
std::string findCaCertificates(TlsContext& context, const std::vector<std::string>& locations,
                               TlsContextCalls& calls = TlsContextCalls::library());

// Raises SslError from the library's error queue; throws std::bad_alloc when
// the library's last error says it ran out of memory, or when error (the
// errno that the failed call left) is ENOMEM.
[[noreturn]] void raiseTlsError(TlsContextCalls& calls = TlsContextCalls::library(), int error = 0);

}  // namespace fetch
