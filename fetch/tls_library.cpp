#include "tls_library.h"

#include <dlfcn.h>
#include <glob.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/call_frame.h"
#include "base/error.h"
#include "tls_functions.h"

namespace fetch {

namespace {

// The suffixes cover every soname the library has shipped under on Linux
// distributions, newest first, ending with the unversioned development link.
const std::vector<std::string> kLibrarySuffixes = {
    ".3",  ".1.1", ".1.0.2", ".1.0.1", ".1.0.0", ".0.9.9", ".0.9.8", ".48", ".47",
    ".46", ".45",  ".44",    ".43",    ".41",    ".39",    ".38",    ".10", ""};

// Before 1.0.2's successors, ECDH curve choice had to be switched on.
constexpr int kSetEcdhAutoCommand = 94;
constexpr unsigned long kFirstTls13Version = 0x10101000;  // 1.1.1
constexpr unsigned long kLastEcdhManualVersion = 0x100FFFFF;
// A fork reports this version without supporting the 1.1 interfaces.
constexpr unsigned long kForkVersion = 0x20000000;

constexpr const char* kCipherList =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384";
constexpr const char* kTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

// Error codes of old libraries that could not speak the protocols offered.
constexpr unsigned long kOldProtocolFailureA = 0x14077410;
constexpr unsigned long kOldProtocolFailureB = 0x1407742E;
// ERR_error_string writes at most this much, terminator included.
constexpr std::size_t kErrorTextSize = 256;

TlsFunctions gFunctions;
// What start-up opened, kept for the optional lookups' second load.
LibraryCandidates gCryptoCandidates;
LibraryCandidates gSslCandidates;
void* gSslHandle = nullptr;
HandshakeStateFunctions gHandshake{};
bool gHandshakeLookedUp = false;

void* openFirst(const LibraryCandidates& candidates) {
  for (const std::string& suffix : candidates.suffixes) {
    std::string name = candidates.base + suffix;
    if (void* handle = dlopen(name.c_str(), RTLD_NOW)) return handle;
  }
  return nullptr;
}

[[noreturn]] void startupFailure(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
  std::exit(1);
}

// Function pointers come out of dlsym as object pointers; this is the one
// place that converts them.
template <class F>
F asFunction(void* symbol) {
  return reinterpret_cast<F>(symbol);
}

template <class F>
void bindRequired(void* handle, const char* name, F& slot) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) startupFailure(std::string("could not import: ") + name + "\n");
  slot = asFunction<F>(symbol);
}

// The second load of a library for optional functions, then the program's own
// global symbols. When the library cannot be opened again this raises, unless
// the caller has its own error for a missing function.
void* findOptional(const char* name, bool crypto, bool raiseWhenUnloadable = true) {
  static void* sslAgain = nullptr;
  static void* cryptoAgain = nullptr;
  void*& handle = crypto ? cryptoAgain : sslAgain;
  const LibraryCandidates& candidates = crypto ? gCryptoCandidates : gSslCandidates;
  if (handle == nullptr) handle = openFirst(candidates);
  if (handle == nullptr) {
    if (!raiseWhenUnloadable) return nullptr;
    base::raise(base::kind::LibraryError, "Could not load SSL using " + candidates.pattern());
  }
  if (void* symbol = dlsym(handle, name)) return symbol;
  static void* self = dlopen(nullptr, RTLD_NOW);
  return self != nullptr ? dlsym(self, name) : nullptr;
}

[[noreturn]] void missingSymbol(const char* name) {
  base::raise(base::kind::LibraryError, std::string("could not find symbol: ") + name);
}

using MethodFunction = decltype(&::TLS_method);
using VersionFunction = decltype(&::OpenSSL_version_num);
using SuitesFunction = decltype(&::SSL_CTX_set_ciphersuites);
using InitSslFunction = decltype(&::OPENSSL_init_ssl);
using LegacyInitFunction = int (*)();
using LegacyVoidFunction = void (*)();

bool endsWith(const std::string& text, const char* suffix) {
  std::size_t n = std::strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

bool isRegularFile(const char* path) {
  struct stat info;
  return stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

// Regular files matching pattern, in the expansion's sorted order.
std::vector<std::string> regularFilesMatching(const std::string& pattern) {
  std::vector<std::string> files;
  glob_t matches{};
  if (glob(pattern.c_str(), 0, nullptr, &matches) == 0) {
    for (std::size_t i = 0; i < matches.gl_pathc; ++i) {
      if (isRegularFile(matches.gl_pathv[i])) files.emplace_back(matches.gl_pathv[i]);
    }
  }
  globfree(&matches);
  return files;
}

}  // namespace

std::string LibraryCandidates::pattern() const {
  std::string text = base + "(";
  for (std::size_t i = 0; i < suffixes.size(); ++i) {
    if (i > 0) text += "|";
    text += suffixes[i];
  }
  return text + ")";
}

const LibraryCandidates& cryptoLibraryCandidates() {
  static const LibraryCandidates candidates{"libcrypto.so", kLibrarySuffixes};
  return candidates;
}

const LibraryCandidates& sslLibraryCandidates() {
  static const LibraryCandidates candidates{"libssl.so", kLibrarySuffixes};
  return candidates;
}

const TlsFunctions& tlsFunctions() {
  return gFunctions;
}

void loadTlsLibrary(const LibraryCandidates& crypto, const LibraryCandidates& ssl) {
  SCRAP_FRAME("loadTlsLibrary");
  gCryptoCandidates = crypto;
  gSslCandidates = ssl;
  const std::string hint = "(run with LD_DEBUG=libs set to see the dynamic loader's search)\n";
  void* cryptoHandle = openFirst(crypto);
  if (cryptoHandle == nullptr) startupFailure("could not load: " + crypto.pattern() + "\n" + hint);
  TlsFunctions& f = gFunctions;
  bindRequired(cryptoHandle, "ERR_peek_last_error", f.ERR_peek_last_error);
  bindRequired(cryptoHandle, "ERR_error_string", f.ERR_error_string);
  void* sslHandle = openFirst(ssl);
  if (sslHandle == nullptr) startupFailure("could not load: " + ssl.pattern() + "\n" + hint);
  gSslHandle = sslHandle;
  bindRequired(sslHandle, "SSL_CTX_new", f.SSL_CTX_new);
  bindRequired(sslHandle, "SSL_CTX_set_cipher_list", f.SSL_CTX_set_cipher_list);
  bindRequired(sslHandle, "SSL_CTX_ctrl", f.SSL_CTX_ctrl);
  bindRequired(sslHandle, "SSL_CTX_set_verify", f.SSL_CTX_set_verify);
  bindRequired(sslHandle, "SSL_CTX_use_certificate_chain_file",
               f.SSL_CTX_use_certificate_chain_file);
  bindRequired(sslHandle, "SSL_CTX_use_PrivateKey_file", f.SSL_CTX_use_PrivateKey_file);
  bindRequired(sslHandle, "SSL_CTX_check_private_key", f.SSL_CTX_check_private_key);
  bindRequired(sslHandle, "SSL_CTX_load_verify_locations", f.SSL_CTX_load_verify_locations);
  bindRequired(cryptoHandle, "ERR_clear_error", f.ERR_clear_error);
  bindRequired(sslHandle, "SSL_shutdown", f.SSL_shutdown);
  bindRequired(sslHandle, "SSL_get_error", f.SSL_get_error);
  bindRequired(sslHandle, "SSL_free", f.SSL_free);
  bindRequired(sslHandle, "SSL_new", f.SSL_new);
  bindRequired(sslHandle, "SSL_set_fd", f.SSL_set_fd);
  bindRequired(sslHandle, "SSL_ctrl", f.SSL_ctrl);
  bindRequired(sslHandle, "SSL_connect", f.SSL_connect);
  bindRequired(sslHandle, "X509_check_host", f.X509_check_host);
  bindRequired(sslHandle, "X509_free", f.X509_free);
  bindRequired(sslHandle, "SSL_accept", f.SSL_accept);
  bindRequired(sslHandle, "SSL_write", f.SSL_write);
  bindRequired(sslHandle, "SSL_pending", f.SSL_pending);
  bindRequired(sslHandle, "SSL_read", f.SSL_read);
}

HandshakeStateFunctions handshakeStateFunctions() {
  SCRAP_FRAME("handshakeStateFunctions");
  if (!gHandshakeLookedUp) {
    gHandshake.inInit = asFunction<InInitFunction>(findOptional("SSL_in_init", false));
    gHandshake.state = asFunction<StateFunction>(findOptional("SSL_state", false));
    gHandshakeLookedUp = true;
  }
  return gHandshake;
}

HandshakeStateFunctions knownHandshakeStateFunctions() noexcept {
  return gHandshake;
}

PeerCertificateFunction peerCertificateFunction() {
  SCRAP_FRAME("peerCertificateFunction");
  static PeerCertificateFunction found = nullptr;
  if (found == nullptr) {
    void* symbol = findOptional("SSL_get_peer_certificate", false, false);
    if (symbol == nullptr) symbol = findOptional("SSL_get1_peer_certificate", false, false);
    found = asFunction<PeerCertificateFunction>(symbol);
  }
  return found;
}

CheckIpFunction checkIpFunction() {
  SCRAP_FRAME("checkIpFunction");
  static CheckIpFunction found = nullptr;
  if (found == nullptr) {
    found = asFunction<CheckIpFunction>(findOptional("X509_check_ip_asc", false));
    if (found == nullptr) missingSymbol("X509_check_ip_asc");
  }
  return found;
}

ContextFreeFunction contextFreeFunction() {
  // Taken from the start-up handle so that releasing a context never raises.
  return gSslHandle != nullptr ? asFunction<ContextFreeFunction>(dlsym(gSslHandle, "SSL_CTX_free"))
                               : nullptr;
}

bool setsTls13Suites(unsigned long version) {
  return version >= kFirstTls13Version && version != kForkVersion;
}

bool needsEcdhAuto(unsigned long version) {
  return !(version > kLastEcdhManualVersion && version != kForkVersion);
}

void initTlsLibrary() {
  SCRAP_FRAME("initTlsLibrary");
  SCRAP_LINE();
  handshakeStateFunctions();
  int started = 0;
  if (void* init = findOptional("OPENSSL_init_ssl", false)) {
    started = asFunction<InitSslFunction>(init)(0, nullptr);
  } else if (void* legacy = findOptional("SSL_library_init", false)) {
    started = asFunction<LegacyInitFunction>(legacy)();
  } else {
    missingSymbol("SSL_library_init");
  }
  SCRAP_ASSERT(started == 1, {});
  // The 1.1 and later libraries load their strings and algorithms on their
  // own and no longer export these.
  if (void* load = findOptional("SSL_load_error_strings", false)) {
    asFunction<LegacyVoidFunction>(load)();
  }
  if (void* load = findOptional("ERR_load_BIO_strings", true)) {
    asFunction<LegacyVoidFunction>(load)();
  }
  if (void* add = findOptional("OPENSSL_add_all_algorithms_conf", false)) {
    asFunction<LegacyVoidFunction>(add)();
  }
}

TlsContext::~TlsContext() {
  if (handle == nullptr) return;
  if (ContextFreeFunction release = contextFreeFunction()) release(handle);
}

const std::vector<std::string>& defaultCaLocations() {
  static const std::vector<std::string> locations = {
      "/etc/ssl/certs/ca-certificates.crt",
      "/etc/ssl/ca-bundle.pem",
      "/etc/pki/tls/certs/ca-bundle.crt",
      "/usr/share/ssl/certs/ca-bundle.crt",
      "/etc/pki/tls/certs",
      "/data/data/com.termux/files/usr/etc/tls/cert.pem",
      "/system/etc/security/cacerts",
  };
  return locations;
}

TlsContext* defaultTlsContext() {
  SCRAP_FRAME("defaultTlsContext");
  // Never released: connections may use it until the process ends.
  static TlsContext* context = nullptr;
  if (context == nullptr) {
    SCRAP_LINE();
    context = makeTlsContext(defaultCaLocations()).release();
  }
  return context;
}

std::unique_ptr<TlsContext> makeTlsContext(const std::vector<std::string>& caLocations) {
  SCRAP_FRAME("makeTlsContext");
  const TlsFunctions& f = gFunctions;
  void* method = findOptional("TLS_method", false);
  if (method == nullptr) method = findOptional("SSLv23_method", false);
  if (method == nullptr) {
    base::raise(base::kind::LibraryError, "Could not load TLS_method nor SSLv23_method");
  }
  const SSL_METHOD* protocol = asFunction<MethodFunction>(method)();
  auto context = std::make_unique<TlsContext>();
  if (protocol != nullptr) context->handle = f.SSL_CTX_new(protocol);
  if (context->handle == nullptr) base::raise(base::kind::SslError, "Failed to create TLS context");
  SSL_CTX* ctx = context->handle;

  SCRAP_LINE();
  if (f.SSL_CTX_set_cipher_list(ctx, kCipherList) != 1) raiseTlsError();

  unsigned long version = 0;
  void* versionSymbol = findOptional("OpenSSL_version_num", false);
  if (versionSymbol == nullptr) versionSymbol = findOptional("SSLeay", true);
  if (versionSymbol != nullptr) version = asFunction<VersionFunction>(versionSymbol)();

  if (setsTls13Suites(version)) {
    SCRAP_LINE();
    void* suites = findOptional("SSL_CTX_set_ciphersuites", false);
    if (suites == nullptr) missingSymbol("SSL_CTX_set_ciphersuites");
    if (asFunction<SuitesFunction>(suites)(ctx, kTls13Suites) != 1) raiseTlsError();
  }
  if (needsEcdhAuto(version)) {
    SCRAP_LINE();
    if (f.SSL_CTX_ctrl(ctx, kSetEcdhAutoCommand, 1, nullptr) != 1) raiseTlsError();
  }
  f.SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  f.SSL_CTX_ctrl(ctx, SSL_CTRL_MODE, SSL_MODE_AUTO_RETRY, nullptr);

  SCRAP_LINE();
  context->caSource = findCaCertificates(*context, caLocations);
  if (context->caSource.empty()) {
    base::raise(base::kind::IOError, "No SSL/TLS CA certificates found.");
  }
  return context;
}

std::string findCaCertificates(TlsContext& context, const std::vector<std::string>& locations) {
  SCRAP_FRAME("findCaCertificates");
  const TlsFunctions& f = gFunctions;
  SSL_CTX* ctx = context.handle;
  auto loadsFile = [&](const std::string& path) {
    return f.SSL_CTX_load_verify_locations(ctx, path.c_str(), nullptr) == 1;
  };
  for (const std::string& path : locations) {
    struct stat info;
    bool exists = stat(path.c_str(), &info) == 0;
    if (endsWith(path, ".pem") || endsWith(path, ".crt")) {
      if (exists && loadsFile(path)) return path;
      continue;
    }
    if (!exists || !S_ISDIR(info.st_mode)) continue;
    // A directory of hashed names is what the library can search itself.
    if (!regularFilesMatching(path + "/*.0").empty() &&
        f.SSL_CTX_load_verify_locations(ctx, nullptr, path.c_str()) == 1) {
      return path;
    }
    for (const std::string& file : regularFilesMatching(path + "/*")) {
      if (loadsFile(file)) return file;
    }
  }
  return {};
}

void raiseTlsError() {
  // The trace keeps the routine's established name.
  SCRAP_FRAME("tlsErrorText");
  const TlsFunctions& f = gFunctions;
  unsigned long code = f.ERR_peek_last_error();
  if (code == 0) base::raise(base::kind::SslError, "No error reported.");
  char text[kErrorTextSize] = {};
  f.ERR_error_string(code, text);
  std::string message = text;
  if (code == kOldProtocolFailureA || code == kOldProtocolFailureB) {
    message =
        "Please upgrade your OpenSSL library, it does not support the necessary protocols. "
        "OpenSSL error is: " +
        message;
  }
  base::raise(base::kind::SslError, std::move(message));
}

}  // namespace fetch
