#include "tls_library.h"

#include <dlfcn.h>
#include <glob.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <type_traits>

#include "base/call_frame.h"
#include "base/error.h"
#include "detail/tls_functions.h"
#include "failures.h"

namespace fetch {

namespace {

// The suffixes cover every soname the library has shipped under on Linux
// distributions, newest first, ending with the unversioned development link.
// Plain text, so nothing is allocated before main.
constexpr const char* kLibrarySuffixes[] = {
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

// From 3.0 on, error codes carry the library in bits 23-30 and the reason with
// its flags below; before, the library in bits 24-31 and the reason in the
// low 12 bits, where out of memory was reason 65 (fatal, 1).
constexpr unsigned long kFirstNewErrorLayoutVersion = 0x30000000;
constexpr unsigned kOldLibraryShift = 24;
constexpr unsigned long kOldLibraryMask = 0xFF;
constexpr unsigned long kOldReasonMask = 0xFFF;
constexpr unsigned long kOldSystemLibrary = 2;
constexpr unsigned long kOldMallocFailure = 65;

// Error codes of old libraries that could not speak the protocols offered.
constexpr unsigned long kOldProtocolFailureA = 0x14077410;
constexpr unsigned long kOldProtocolFailureB = 0x1407742E;
// The address space a library's image reserves at once, rounded up: libcrypto
// 3's segments span about 4.6 MiB.
constexpr std::size_t kLibraryImageBytes = std::size_t{8} << 20;

// ERR_error_string writes at most this much, terminator included.
constexpr std::size_t kErrorTextSize = 256;

TlsFunctions gFunctions;
// Set when an allocation of the library fails with no new handler to call,
// cleared by beginTlsCall. Not every failed allocation leaves a reason in the
// library's error queue, and the library's own socket calls clear errno, so
// its allocations come here.
bool gLibraryAllocationFailed = false;
// What start-up opened, kept for the optional lookups' second load.
LibraryCandidates gCryptoCandidates;
LibraryCandidates gSslCandidates;
void* gSslHandle = nullptr;
HandshakeStateFunctions gHandshake{};
bool gHandshakeLookedUp = false;

// Whether the loader refused a library for want of memory. Its text may only
// say that a segment could not be mapped, so the system is asked instead: an
// allocation of the loader's that failed leaves ENOMEM, and a mapping of the
// library's segments that failed shows as a reservation of that size that
// fails right after.
bool loadRanOutOfMemory(int error) {
  if (error == ENOMEM) return true;
  void* probe = mmap(nullptr, kLibraryImageBytes, PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (probe == MAP_FAILED) return errno == ENOMEM;
  munmap(probe, kLibraryImageBytes);
  return false;
}

// Null when no name opens; throws std::bad_alloc when a load ran out of
// memory, which says nothing about whether the library is there.
void* openFirst(const LibraryCandidates& candidates) {
  for (const std::string& suffix : candidates.suffixes) {
    std::string name = candidates.base + suffix;
    errno = 0;
    if (void* handle = dlopen(name.c_str(), RTLD_NOW)) return handle;
    if (loadRanOutOfMemory(errno)) throw std::bad_alloc();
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

// As operator new does, a failed allocation calls the new handler, which in
// the program stops the run as out of memory at once: the library does not
// always survive its own failed allocations (3.0 locks a lock it could not
// make when its configuration loads). Without a handler the failure is
// noted and the library gets null.
template <class Allocate>
void* allocateForLibrary(std::size_t size, const Allocate& allocate) {
  for (;;) {
    void* block = allocate();
    if (block != nullptr || size == 0) return block;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) {
      gLibraryAllocationFailed = true;
      return nullptr;
    }
    handler();
  }
}

void* libraryAllocate(std::size_t size, const char*, int) {
  return allocateForLibrary(size, [&] { return std::malloc(size); });
}

void* libraryReallocate(void* old, std::size_t size, const char*, int) {
  return allocateForLibrary(size, [&] { return std::realloc(old, size); });
}

void libraryRelease(void* block, const char*, int) {
  std::free(block);
}

// The library takes its allocation functions only before its first
// allocation, so right after it is opened. Libraries before 1.1 took
// functions of another form and report no OpenSSL_version_num; the fork
// ignores them. Where they cannot be set, the error queue and errno are what
// tell a failed allocation.
void watchLibraryAllocations(void* cryptoHandle) {
  using VersionFunction = decltype(&::OpenSSL_version_num);
  using SetFunction = decltype(&::CRYPTO_set_mem_functions);
  auto version = asFunction<VersionFunction>(dlsym(cryptoHandle, "OpenSSL_version_num"));
  auto set = asFunction<SetFunction>(dlsym(cryptoHandle, "CRYPTO_set_mem_functions"));
  if (version == nullptr || set == nullptr || version() == kForkVersion) return;
  set(libraryAllocate, libraryReallocate, libraryRelease);
}

template <class F>
void bindRequired(void* handle, const char* name, F& slot) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) startupFailure(std::string("could not import: ") + name + "\n");
  slot = asFunction<F>(symbol);
}

// Which candidate list an optional function is looked up by.
enum class Library { ssl, crypto };

// The second load of a library for optional functions; null when no name of
// its list opens.
void* reopened(Library library) {
  static void* sslAgain = nullptr;
  static void* cryptoAgain = nullptr;
  void*& handle = library == Library::crypto ? cryptoAgain : sslAgain;
  if (handle == nullptr) {
    handle = openFirst(library == Library::crypto ? gCryptoCandidates : gSslCandidates);
  }
  return handle;
}

// The symbol in the reopened library, else among the program's own globals.
void* symbolAfterReopening(void* handle, const char* name) {
  if (void* symbol = dlsym(handle, name)) return symbol;
  static void* self = dlopen(nullptr, RTLD_NOW);
  return self != nullptr ? dlsym(self, name) : nullptr;
}

// Null when the library lacks the function; raises when the library cannot
// be opened again.
void* findOptional(const char* name, Library library,
                   std::source_location where = std::source_location::current()) {
  void* handle = reopened(library);
  // Start-up opened this list, and a library once opened stays loaded, so
  // only a lookup before start-up gets here; it is told which list failed
  // rather than that a function is missing.
  if (handle == nullptr) {
    const LibraryCandidates& tried =
        library == Library::crypto ? gCryptoCandidates : gSslCandidates;
    base::raise(failure::sslUnloadable, tried.pattern(), where);
  }
  return symbolAfterReopening(handle, name);
}

// For callers with their own error for a missing function: null also when the
// library cannot be opened again.
void* findOptionalIfLoadable(const char* name, Library library) {
  void* handle = reopened(library);
  return handle != nullptr ? symbolAfterReopening(handle, name) : nullptr;
}

[[noreturn]] void raiseMissingSymbol(const char* name,
                                     std::source_location where = std::source_location::current()) {
  base::raise(failure::missingSymbol, name, where);
}

static_assert(std::is_same_v<PeerCertificateFunction, decltype(&::SSL_get1_peer_certificate)>);

using MethodFunction = decltype(&::TLS_method);
using VersionFunction = decltype(&::OpenSSL_version_num);
using SuitesFunction = decltype(&::SSL_CTX_set_ciphersuites);
using InitSslFunction = decltype(&::OPENSSL_init_ssl);
using TakeErrorFunction = decltype(&::ERR_get_error);
using ContextFreeFunction = decltype(&::SSL_CTX_free);
using LegacyInitFunction = int (*)();
using LegacyVoidFunction = void (*)();

// Null when absent; a context is then left to the process's end.
ContextFreeFunction contextFreeFunction() {
  // Taken from the start-up handle so that releasing a context never raises.
  return gSslHandle != nullptr ? asFunction<ContextFreeFunction>(dlsym(gSslHandle, "SSL_CTX_free"))
                               : nullptr;
}

// The library's version decides two settings of the default context.
bool setsTls13Suites(unsigned long version) {
  return version >= kFirstTls13Version && version != kForkVersion;
}

bool needsEcdhAuto(unsigned long version) {
  return !(version > kLastEcdhManualVersion && version != kForkVersion);
}

// Whether an error code says the library could not get memory: its common
// out-of-memory reason, or the system's ENOMEM. Codes are laid out
// differently from 3.0 on; libraries reporting no version are older.
bool meansOutOfMemory(unsigned long code, unsigned long version) {
  if (version >= kFirstNewErrorLayoutVersion && version != kForkVersion) {
    if (ERR_SYSTEM_ERROR(code)) return (code & ERR_SYSTEM_MASK) == ENOMEM;
    return ERR_GET_REASON(code) == ERR_R_MALLOC_FAILURE;
  }
  unsigned long reason = code & kOldReasonMask;
  if (((code >> kOldLibraryShift) & kOldLibraryMask) == kOldSystemLibrary) return reason == ENOMEM;
  return reason == kOldMallocFailure;
}

// Whether an allocation failed since beginTlsCall: the library's own, or one
// whose ENOMEM the calls left in error.
bool allocationFailed(int error) {
  return error == ENOMEM || gLibraryAllocationFailed;
}

// After a refused call: whether the library refused it for want of memory,
// by a reason in its error queue or, since not every failed allocation
// queues one, by a failure of its allocation functions or the ENOMEM it
// left in errno since beginTlsCall. The call's errors are taken off the
// queue, so the next call's are its own.
bool refusedForWantOfMemory(TlsContextCalls& calls, int error, std::source_location where) {
  bool outOfMemory = allocationFailed(error);
  unsigned long version = 0;
  bool versionKnown = false;
  while (unsigned long code = calls.takeError()) {
    if (!versionKnown) {
      version = calls.version(where);
      versionKnown = true;
    }
    if (meansOutOfMemory(code, version)) outOfMemory = true;
  }
  return outOfMemory;
}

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
  static const LibraryCandidates candidates{
      "libcrypto.so", {std::begin(kLibrarySuffixes), std::end(kLibrarySuffixes)}};
  return candidates;
}

const LibraryCandidates& sslLibraryCandidates() {
  static const LibraryCandidates candidates{
      "libssl.so", {std::begin(kLibrarySuffixes), std::end(kLibrarySuffixes)}};
  return candidates;
}

const TlsFunctions& tlsFunctions() {
  return gFunctions;
}

void beginTlsCall() {
  errno = 0;
  gLibraryAllocationFailed = false;
}

void endIfTlsRanOutOfMemory() {
  if (gLibraryAllocationFailed) throw std::bad_alloc();
}

void loadTlsLibrary(const LibraryCandidates& crypto, const LibraryCandidates& ssl) {
  SCRAP_FRAME("loadTlsLibrary");
  gCryptoCandidates = crypto;
  gSslCandidates = ssl;
  const std::string hint = "(run with LD_DEBUG=libs set to see the dynamic loader's search)\n";
  void* cryptoHandle = openFirst(crypto);
  if (cryptoHandle == nullptr) startupFailure("could not load: " + crypto.pattern() + "\n" + hint);
  watchLibraryAllocations(cryptoHandle);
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
    gHandshake.inInit = asFunction<InInitFunction>(findOptional("SSL_in_init", Library::ssl));
    gHandshake.state = asFunction<StateFunction>(findOptional("SSL_state", Library::ssl));
    gHandshakeLookedUp = true;
  }
  return gHandshake;
}

HandshakeStateFunctions knownHandshakeStateFunctions() noexcept {
  return gHandshake;
}

CheckIpFunction checkIpFunction() {
  SCRAP_FRAME("checkIpFunction");
  static CheckIpFunction found = nullptr;
  if (found == nullptr) {
    found = asFunction<CheckIpFunction>(findOptional("X509_check_ip_asc", Library::ssl));
    if (found == nullptr) raiseMissingSymbol("X509_check_ip_asc");
  }
  return found;
}

namespace {

template <class F>
bool bindOptional(const char* name, Library library, F& slot) {
  slot = asFunction<F>(findOptionalIfLoadable(name, library));
  return slot != nullptr;
}

bool bindSessionBio(SessionBioFunctions& b) {
  return bindOptional("BIO_get_new_index", Library::crypto, b.BIO_get_new_index) &&
         bindOptional("BIO_meth_new", Library::crypto, b.BIO_meth_new) &&
         bindOptional("BIO_meth_set_write", Library::crypto, b.BIO_meth_set_write) &&
         bindOptional("BIO_meth_set_read", Library::crypto, b.BIO_meth_set_read) &&
         bindOptional("BIO_meth_set_ctrl", Library::crypto, b.BIO_meth_set_ctrl) &&
         bindOptional("BIO_new", Library::crypto, b.BIO_new) &&
         bindOptional("BIO_set_data", Library::crypto, b.BIO_set_data) &&
         bindOptional("BIO_get_data", Library::crypto, b.BIO_get_data) &&
         bindOptional("BIO_set_init", Library::crypto, b.BIO_set_init) &&
         bindOptional("BIO_set_flags", Library::crypto, b.BIO_set_flags) &&
         bindOptional("BIO_clear_flags", Library::crypto, b.BIO_clear_flags) &&
         bindOptional("BIO_test_flags", Library::crypto, b.BIO_test_flags) &&
         bindOptional("BIO_sock_should_retry", Library::crypto, b.BIO_sock_should_retry) &&
         bindOptional("SSL_set_bio", Library::ssl, b.SSL_set_bio) &&
         bindOptional("SSL_get_rbio", Library::ssl, b.SSL_get_rbio);
}

}  // namespace

const SessionBioFunctions* sessionBioFunctions() {
  static SessionBioFunctions functions;
  static const bool found = bindSessionBio(functions);
  return found ? &functions : nullptr;
}

void initTlsLibrary() {
  SCRAP_FRAME("initTlsLibrary");
  SCRAP_LINE();
  handshakeStateFunctions();
  void* init = findOptional("OPENSSL_init_ssl", Library::ssl);
  void* legacy = init == nullptr ? findOptional("SSL_library_init", Library::ssl) : nullptr;
  if (init == nullptr && legacy == nullptr) raiseMissingSymbol("SSL_library_init");
  beginTlsCall();
  int started = init != nullptr ? asFunction<InitSslFunction>(init)(0, nullptr)
                                : asFunction<LegacyInitFunction>(legacy)();
  int error = errno;
  // The start reports success also when an allocation for its configuration
  // or its error queue failed, and goes on without them.
  if (allocationFailed(error) ||
      (started != 1 && refusedForWantOfMemory(TlsContextCalls::library(), error,
                                              std::source_location::current()))) {
    throw std::bad_alloc();
  }
  SCRAP_ASSERT(started == 1, {});
  // The 1.1 and later libraries load their strings and algorithms on their
  // own and no longer export these.
  if (void* load = findOptional("SSL_load_error_strings", Library::ssl)) {
    asFunction<LegacyVoidFunction>(load)();
  }
  if (void* load = findOptional("ERR_load_BIO_strings", Library::crypto)) {
    asFunction<LegacyVoidFunction>(load)();
  }
  if (void* add = findOptional("OPENSSL_add_all_algorithms_conf", Library::ssl)) {
    asFunction<LegacyVoidFunction>(add)();
  }
}

TlsContext::~TlsContext() {
  if (handle == nullptr) return;
  if (ContextFreeFunction release = contextFreeFunction()) release(handle);
}

unsigned long TlsContextCalls::version(std::source_location where) {
  static unsigned long known = 0;
  static bool lookedUp = false;
  if (!lookedUp) {
    void* symbol = findOptional("OpenSSL_version_num", Library::ssl, where);
    if (symbol == nullptr) symbol = findOptional("SSLeay", Library::crypto, where);
    known = symbol != nullptr ? asFunction<VersionFunction>(symbol)() : 0;
    lookedUp = true;
  }
  return known;
}

ssl_ctx_st* TlsContextCalls::newContext(const ssl_method_st* method) {
  return gFunctions.SSL_CTX_new(method);
}

int TlsContextCalls::setCipherList(ssl_ctx_st* context, const char* ciphers) {
  return gFunctions.SSL_CTX_set_cipher_list(context, ciphers);
}

int TlsContextCalls::setSuites(ssl_ctx_st* context, const char* suites,
                               std::source_location where) {
  void* symbol = findOptional("SSL_CTX_set_ciphersuites", Library::ssl, where);
  if (symbol == nullptr) raiseMissingSymbol("SSL_CTX_set_ciphersuites", where);
  return asFunction<SuitesFunction>(symbol)(context, suites);
}

long TlsContextCalls::control(ssl_ctx_st* context, int command, long value) {
  return gFunctions.SSL_CTX_ctrl(context, command, value, nullptr);
}

void TlsContextCalls::setVerify(ssl_ctx_st* context, int mode) {
  gFunctions.SSL_CTX_set_verify(context, mode, nullptr);
}

int TlsContextCalls::loadVerifyLocations(ssl_ctx_st* context, const char* file,
                                         const char* directory) {
  return gFunctions.SSL_CTX_load_verify_locations(context, file, directory);
}

unsigned long TlsContextCalls::takeError() {
  // Every library has it, but it is not among the functions bound at start.
  static TakeErrorFunction take =
      asFunction<TakeErrorFunction>(findOptionalIfLoadable("ERR_get_error", Library::crypto));
  return take != nullptr ? take() : 0;
}

unsigned long TlsContextCalls::lastError() {
  return gFunctions.ERR_peek_last_error();
}

std::string TlsContextCalls::errorText(unsigned long code) {
  char text[kErrorTextSize] = {};
  gFunctions.ERR_error_string(code, text);
  return text;
}

int TlsContextCalls::sessionFailure(ssl_st* session, int result) {
  return gFunctions.SSL_get_error(session, result);
}

PeerCertificateFunction TlsContextCalls::peerCertificateFunction() {
  SCRAP_FRAME("peerCertificateFunction");
  static PeerCertificateFunction found = nullptr;
  if (found == nullptr) {
    void* symbol = findOptionalIfLoadable("SSL_get_peer_certificate", Library::ssl);
    if (symbol == nullptr)
      symbol = findOptionalIfLoadable("SSL_get1_peer_certificate", Library::ssl);
    found = asFunction<PeerCertificateFunction>(symbol);
  }
  return found;
}

TlsContextCalls& TlsContextCalls::library() {
  static TlsContextCalls calls;
  return calls;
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

std::unique_ptr<TlsContext> makeTlsContext(const std::vector<std::string>& caLocations,
                                           TlsContextCalls& calls) {
  SCRAP_FRAME("makeTlsContext");
  void* method = findOptional("TLS_method", Library::ssl);
  if (method == nullptr) method = findOptional("SSLv23_method", Library::ssl);
  if (method == nullptr) base::raise(failure::noProtocolMethod);
  const SSL_METHOD* protocol = asFunction<MethodFunction>(method)();
  auto context = std::make_unique<TlsContext>();
  // From here on, a failed allocation of the library ends the run, also
  // under a call that succeeded without what it was for.
  beginTlsCall();
  if (protocol != nullptr) context->handle = calls.newContext(protocol);
  if (context->handle == nullptr) {
    if (refusedForWantOfMemory(calls, errno, std::source_location::current())) {
      throw std::bad_alloc();
    }
    base::raise(failure::contextRefused);
  }
  SSL_CTX* ctx = context->handle;

  SCRAP_LINE();
  if (calls.setCipherList(ctx, kCipherList) != 1) raiseTlsError(calls);

  unsigned long version = calls.version(std::source_location::current());
  if (setsTls13Suites(version)) {
    SCRAP_LINE();
    if (calls.setSuites(ctx, kTls13Suites, std::source_location::current()) != 1) {
      raiseTlsError(calls);
    }
  }
  if (needsEcdhAuto(version)) {
    SCRAP_LINE();
    if (calls.control(ctx, kSetEcdhAutoCommand, 1) != 1) raiseTlsError(calls);
  }
  calls.setVerify(ctx, SSL_VERIFY_PEER);
  calls.control(ctx, SSL_CTRL_MODE, SSL_MODE_AUTO_RETRY);

  SCRAP_LINE();
  context->caSource = findCaCertificates(*context, caLocations, calls);
  endIfTlsRanOutOfMemory();
  if (context->caSource.empty()) base::raise(failure::noCaCertificates);
  return context;
}

std::string findCaCertificates(TlsContext& context, const std::vector<std::string>& locations,
                               TlsContextCalls& calls) {
  SCRAP_FRAME("findCaCertificates");
  SSL_CTX* ctx = context.handle;
  // A refused load moves the search on, unless memory ran out: the
  // certificates may well be there, and the run cannot go on anyway.
  auto loads = [&](const char* file, const char* directory) {
    errno = 0;
    if (calls.loadVerifyLocations(ctx, file, directory) == 1) return true;
    if (refusedForWantOfMemory(calls, errno, std::source_location::current())) {
      throw std::bad_alloc();
    }
    return false;
  };
  for (const std::string& path : locations) {
    struct stat info;
    bool exists = stat(path.c_str(), &info) == 0;
    if (endsWith(path, ".pem") || endsWith(path, ".crt")) {
      if (exists && loads(path.c_str(), nullptr)) return path;
      continue;
    }
    if (!exists || !S_ISDIR(info.st_mode)) continue;
    // A directory of hashed names is what the library can search itself.
    if (!regularFilesMatching(path + "/*.0").empty() && loads(nullptr, path.c_str())) return path;
    for (const std::string& file : regularFilesMatching(path + "/*")) {
      if (loads(file.c_str(), nullptr)) return file;
    }
  }
  return {};
}

void raiseTlsError(TlsContextCalls& calls, int error) {
  // The trace keeps the routine's established name.
  SCRAP_FRAME("tlsErrorText");
  unsigned long code = calls.lastError();
  // A failed allocation is queued first, under what the library made of it
  // (a bad key share, an internal error), or not at all; the message is the
  // newest error's.
  std::string text = code != 0 ? calls.errorText(code) : std::string();
  if (refusedForWantOfMemory(calls, error, std::source_location::current())) {
    throw std::bad_alloc();
  }
  if (code == 0) base::raise(failure::noTlsErrorQueued);
  if (code == kOldProtocolFailureA || code == kOldProtocolFailureB) {
    base::raise(failure::tlsProtocolsUnsupported, text);
  }
  base::raise(failure::tlsError, text);
}

}  // namespace fetch
