#include "transport.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <utility>

#include "base/call_frame.h"
#include "base/error.h"
#include "detail/tls_functions.h"
#include "failures.h"
#include "tls_library.h"

namespace fetch {

namespace {

std::string systemText(int error) {
  return error == 0 ? std::string() : std::strerror(error);
}

bool isDisconnection(int error) {
  return error == ECONNRESET || error == EPIPE || error == ENETRESET;
}

bool isIpAddress(const std::string& host) {
  unsigned char address[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), address) == 1 ||
         inet_pton(AF_INET6, host.c_str(), address) == 1;
}

int resolverErrno(int code) {
  return code == EAI_SYSTEM ? errno : 0;  // only a failure of the system sets errno
}

// A socket made while walking the resolver's addresses; closed unless kept.
struct PendingSocket {
  int descriptor = -1;
  PendingSocket() = default;
  PendingSocket(const PendingSocket&) = delete;
  PendingSocket& operator=(const PendingSocket&) = delete;
  ~PendingSocket() {
    if (descriptor >= 0) ::close(descriptor);
  }
  int keep() { return std::exchange(descriptor, -1); }
};

struct AddressList {
  SocketIo& io;
  addrinfo* first = nullptr;
  explicit AddressList(SocketIo& resolver) : io(resolver) {}
  AddressList(const AddressList&) = delete;
  AddressList& operator=(const AddressList&) = delete;
  ~AddressList() {
    if (first != nullptr) io.release(first);
  }
};

// The session's socket calls go through the connection's SocketIo, with the
// library's socket BIO's rules for retries, the end of the data and errno, so
// the library classifies each result as it would for the socket itself.
const SessionBioFunctions& sessionBio() {
  return *sessionBioFunctions();
}

TransportConnection& connectionOf(BIO* bio) {
  return *static_cast<TransportConnection*>(sessionBio().BIO_get_data(bio));
}

// Marks a failed call for retrying when its errno says so, and a read of
// nothing as the end of the data. The retry test reads errno.
void noteSocketResult(BIO* bio, int result, int error, int retryDirection) {
  const SessionBioFunctions& b = sessionBio();
  b.BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
  if (result > 0) return;
  errno = error;
  if (b.BIO_sock_should_retry(result) != 0) {
    b.BIO_set_flags(bio, retryDirection | BIO_FLAGS_SHOULD_RETRY);
  } else if (result == 0 && retryDirection == BIO_FLAGS_READ) {
    b.BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  }
}

// One socket call of the session, made through the connection's SocketIo.
template <class Call>
int socketCall(BIO* bio, int retryDirection, const Call& call) {
  TransportConnection& connection = connectionOf(bio);
  errno = 0;
  auto result = static_cast<int>(call(connection.socketIo(), connection.descriptor()));
  int error = errno;
  noteSocketResult(bio, result, error, retryDirection);
  errno = error;
  return result;
}

int readThroughSocketIo(BIO* bio, char* buffer, int length) {
  if (buffer == nullptr) return 0;
  return socketCall(bio, BIO_FLAGS_READ, [&](SocketIo& io, int descriptor) {
    return io.receive(descriptor, buffer, static_cast<std::size_t>(length), 0);
  });
}

// Without MSG_NOSIGNAL, as the library's own socket writes: closing keeps
// its SIGPIPE handling for either way of writing.
int writeThroughSocketIo(BIO* bio, const char* bytes, int length) {
  return socketCall(bio, BIO_FLAGS_WRITE, [&](SocketIo& io, int descriptor) {
    return io.send(descriptor, bytes, static_cast<std::size_t>(length), 0);
  });
}

// The socket BIO's answers to what the library asks of a session's BIO.
long controlSocketIo(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_EOF:
      return sessionBio().BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return 1;
    default:
      return 0;
  }
}

// Made once and kept until the process ends, like the default context; null
// when the library refuses, and then sessions use the socket BIO.
BIO_METHOD* socketIoMethod() {
  static BIO_METHOD* method = nullptr;
  static bool tried = false;
  if (tried) return method;
  tried = true;
  const SessionBioFunctions* b = sessionBioFunctions();
  if (b == nullptr) return nullptr;
  int index = b->BIO_get_new_index();
  if (index < 0) return nullptr;
  BIO_METHOD* made = b->BIO_meth_new(index | BIO_TYPE_SOURCE_SINK, "socket io");
  if (made == nullptr) return nullptr;
  if (b->BIO_meth_set_write(made, writeThroughSocketIo) != 1 ||
      b->BIO_meth_set_read(made, readThroughSocketIo) != 1 ||
      b->BIO_meth_set_ctrl(made, controlSocketIo) != 1) {
    return nullptr;  // a half-made method is left to the process's end
  }
  method = made;
  return method;
}

}  // namespace

void raiseOsError(int error, const base::Failure& failure, std::string_view detail,
                  std::source_location where) {
  std::string text = systemText(error);
  if (!text.empty()) text += "\n";
  base::raise(failure.kind, text + base::messageOf(failure, detail), where);
}

ssize_t SocketIo::receive(int descriptor, void* buffer, std::size_t length, int flags) {
  return ::recv(descriptor, buffer, length, flags);
}

ssize_t SocketIo::send(int descriptor, const void* bytes, std::size_t length, int flags) {
  return ::send(descriptor, bytes, length, flags);
}

int SocketIo::resolve(const char* host, const char* service, const addrinfo* hints,
                      addrinfo** found) {
  return ::getaddrinfo(host, service, hints, found);
}

void SocketIo::release(addrinfo* found) {
  ::freeaddrinfo(found);
}

SocketIo& SocketIo::system() {
  static SocketIo calls;
  return calls;
}

int SignalMaskCalls::addToSet(sigset_t* set, int signal) {
  return ::sigaddset(set, signal);
}

int SignalMaskCalls::changeThreadMask(int how, const sigset_t* set, sigset_t* previous) {
  return ::pthread_sigmask(how, set, previous);
}

int SignalMaskCalls::pending(sigset_t* set) {
  return ::sigpending(set);
}

int SignalMaskCalls::wait(const sigset_t* set, int* taken) {
  return ::sigwait(set, taken);
}

SignalMaskCalls& SignalMaskCalls::system() {
  static SignalMaskCalls calls;
  return calls;
}

TransportConnection::TransportConnection(int descriptor, int family, const TransportCalls& calls)
    : descriptor_(descriptor), family_(family), calls_(calls) {}

TransportConnection::~TransportConnection() {
  closeConnection(Raising::never);
}

std::unique_ptr<TransportConnection> dialTcp(const std::string& host, int port,
                                             const TransportCalls& calls) {
  SCRAP_FRAME("dialTcp");
  std::string service = base::decimal(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  AddressList addresses(calls.socket);
  errno = 0;  // a system failure that sets no number then shows no stale text
  int code = calls.socket.resolve(host.c_str(), service.c_str(), &hints, &addresses.first);
  // The resolver's own allocation failed, whether it says so or takes the
  // name for unknown then: the name may well resolve.
  if (code == EAI_MEMORY || (code != 0 && errno == ENOMEM)) throw std::bad_alloc();
  if (code != 0) raiseOsError(resolverErrno(code), failure::resolverError, gai_strerror(code));

  // A new socket for each address: after a failed connect POSIX leaves the
  // socket's state unspecified, so it is closed and never tried again.
  int connected = -1;
  int connectedFamily = 0;
  bool attempted = false;
  int lastError = 0;
  for (addrinfo* a = addresses.first; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    // Closed at the end of this address unless it connects.
    PendingSocket socket;
    socket.descriptor = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    // The sockets of the addresses before are closed already, so the error
    // leaves none open.
    if (socket.descriptor < 0) base::raise(failure::systemError, systemText(errno));
    attempted = true;
    if (::connect(socket.descriptor, a->ai_addr, a->ai_addrlen) == 0) {
      connected = socket.keep();
      connectedFamily = a->ai_family;
      break;
    }
    lastError = errno;  // before closing the socket can change it
  }
  if (connected >= 0) {
    return std::make_unique<TransportConnection>(connected, connectedFamily, calls);
  }
  // No address took the connection, or none was of a family TCP uses.
  if (attempted) base::raise(failure::systemError, systemText(lastError));
  base::raise(failure::unresolvedAddress, host);
}

// What a call that did not plainly succeed came to. A failure names its
// entry, the system's error number that leads its message (0: none) and the
// detail after the entry's words; a failure without an entry is the
// library's own last error, with the error number the call left.
struct TransportConnection::Outcome {
  enum class Is { ok, peerGone, failure };
  Is is = Is::ok;
  const base::Failure* failure = nullptr;
  int error = 0;
  std::string detail;
  bool sessionBroken = false;

  bool failed() const { return is == Is::failure; }
};

void TransportConnection::startTls(TlsContext* context, const std::string& host) {
  SCRAP_FRAME("startTls");
  const TlsFunctions& f = tlsFunctions();
  SCRAP_ASSERT(!tls_, {});
  beginTlsCall();  // for the whole start, up to the name check
  SSL* ssl = f.SSL_new(context->handle);
  if (ssl == nullptr) raiseTlsError(calls_.tls, errno);
  ssl_ = ssl;
  context_ = context;
  tls_ = true;
  errno = 0;
  if (!attachSocket()) raiseTlsError(calls_.tls, errno);
  noShutdown_ = false;
  // Servers pick a certificate by name; an address names no certificate.
  if (!host.empty() && !isIpAddress(host)) {
    f.SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
               const_cast<char*>(host.c_str()));
  }
  f.ERR_clear_error();
  errno = 0;
  int result = f.SSL_connect(ssl);
  int error = errno;
  if (result != 1) {
    SCRAP_LINE();
    settle(classify(result, error, Ending::none));
  }
  endIfTlsRanOutOfMemory();
  SCRAP_LINE();
  checkPeerName(host);
}

bool TransportConnection::attachSocket() {
  BIO_METHOD* method = socketIoMethod();
  if (method == nullptr) return tlsFunctions().SSL_set_fd(ssl_, descriptor_) == 1;
  const SessionBioFunctions& b = sessionBio();
  BIO* bio = b.BIO_new(method);
  if (bio == nullptr) return false;
  b.BIO_set_data(bio, this);
  b.BIO_set_init(bio, 1);
  // The session takes the one reference for both directions.
  b.SSL_set_bio(ssl_, bio, bio);
  return true;
}

bool TransportConnection::socketEnded() const {
  // On the socket itself the session keeps what it saw to itself.
  if (socketIoMethod() == nullptr) return false;
  const SessionBioFunctions& b = sessionBio();
  return b.BIO_test_flags(b.SSL_get_rbio(ssl_), BIO_FLAGS_IN_EOF) != 0;
}

void TransportConnection::checkPeerName(const std::string& host) {
  SCRAP_FRAME("checkPeerName");
  const TlsFunctions& f = tlsFunctions();
  PeerCertificateFunction peerCertificate = calls_.tls.peerCertificateFunction();
  if (peerCertificate == nullptr) base::raise(failure::importFailed);
  bool address = isIpAddress(host);
  CheckIpFunction checkIp = nullptr;
  if (address) {
    SCRAP_LINE();
    checkIp = checkIpFunction();
  }
  X509* certificate = peerCertificate(ssl_);
  if (certificate == nullptr) base::raise(failure::noCertificate);
  // The library's default rules: the subject's name counts only when the
  // certificate lists no DNS name, as every browser and command-line client
  // checks it.
  constexpr unsigned int kDefaultNameRules = 0;
  int matches = address ? checkIp(certificate, host.c_str(), 0)
                        : f.X509_check_host(certificate, host.data(), host.size(),
                                            kDefaultNameRules, nullptr);
  f.X509_free(certificate);
  endIfTlsRanOutOfMemory();
  if (matches != 1) base::raise(failure::certificateMismatch);
}

std::size_t TransportConnection::receive(char* buffer, std::size_t length, PeerGone gone) {
  int result;
  int error;
  if (tls_) {
    const TlsFunctions& f = tlsFunctions();
    do {
      f.ERR_clear_error();
      beginTlsCall();
      result = f.SSL_read(ssl_, buffer, static_cast<int>(std::min<std::size_t>(length, INT_MAX)));
      error = errno;
      if (result > 0) return static_cast<std::size_t>(result);
    } while (interruptedInTheMiddle(result, error));
  } else {
    ssize_t got = calls_.socket.receive(descriptor_, buffer, length, 0);
    error = errno;
    if (got >= 0) return static_cast<std::size_t>(got);
    result = -1;
  }
  settle(classify(result, error, gone == PeerGone::fails ? Ending::notification : Ending::anyEnd));
  return 0;
}

bool TransportConnection::interruptedInTheMiddle(int result, int error) {
  if (result >= 0 || error != EINTR) return false;
  int failure = calls_.tls.sessionFailure(ssl_, result);
  return failure == SSL_ERROR_WANT_READ || failure == SSL_ERROR_WANT_WRITE;
}

void TransportConnection::sendAll(std::string_view bytes) {
  SCRAP_FRAME("sendAll");
  const TlsFunctions& f = tlsFunctions();
  std::size_t sent = 0;
  int retries = 0;
  while (sent < bytes.size()) {
    const char* rest = bytes.data() + sent;
    std::size_t length = bytes.size() - sent;
    long result;
    errno = 0;
    if (tls_) {
      f.ERR_clear_error();
      beginTlsCall();
      result = f.SSL_write(ssl_, rest, static_cast<int>(std::min<std::size_t>(length, INT_MAX)));
    } else {
      result = calls_.socket.send(descriptor_, rest, length, MSG_NOSIGNAL);
    }
    int error = errno;
    if (result > 0) {
      sent += static_cast<std::size_t>(result);
      continue;
    }
    if (result < 0 && (error == EINTR || error == EAGAIN || error == EWOULDBLOCK)) {
      if (++retries > kSendRetryLimit) raiseOsError(error, failure::sendGaveUp);
      continue;
    }
    SCRAP_LINE();
    settle(classify(static_cast<int>(result), error, Ending::disconnection));
    return;  // the peer has gone; the next read finds the connection closed
  }
}

TransportConnection::Outcome TransportConnection::classify(int result, int error,
                                                           Ending ending) const {
  using Is = Outcome::Is;
  auto failed = [](const base::Failure& entry, int leading = 0, std::string detail = {}) {
    Outcome outcome;
    outcome.is = Is::failure;
    outcome.failure = &entry;
    outcome.error = leading;
    outcome.detail = std::move(detail);
    return outcome;
  };
  auto peerGone = [] {
    Outcome outcome;
    outcome.is = Is::peerGone;
    return outcome;
  };
  bool reading = ending == Ending::anyEnd || ending == Ending::notification;
  bool peerHasGone =
      isDisconnection(error) &&
      (ending == Ending::disconnection || ending == Ending::closing || ending == Ending::anyEnd);
  if (!tls_) {
    if (result != -1) return {};
    if (error == 0) return failed(failure::noErrorCode);
    if (peerHasGone) return peerGone();
    return failed(failure::systemError, 0, systemText(error));
  }
  if (result > 0) return {};
  Outcome outcome;
  switch (calls_.tls.sessionFailure(ssl_, result)) {
    case SSL_ERROR_ZERO_RETURN:
      // The close notification ends a session in order.
      if (reading || (ending == Ending::closing && peerHasGone)) return peerGone();
      return failed(failure::closedPrematurely);
    case SSL_ERROR_SSL:
      // An alert, or a record the library refused. The socket's end without
      // the notification is one of these too, and a read may take it for
      // the end.
      outcome.is =
          ending == Ending::anyEnd && result == 0 && socketEnded() ? Is::peerGone : Is::failure;
      outcome.error = error;  // ENOMEM when an allocation of the library's failed
      outcome.sessionBroken = true;
      return outcome;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
    case SSL_ERROR_WANT_CONNECT:
    case SSL_ERROR_WANT_ACCEPT:
      return failed(failure::notEnoughData);
    case SSL_ERROR_WANT_X509_LOOKUP:
      return failed(failure::x509Lookup);
    case SSL_ERROR_SYSCALL:
      // Older libraries report the socket's end without the notification
      // here, with a result of 0.
      if (peerHasGone || (ending == Ending::anyEnd && result == 0)) {
        outcome.is = Is::peerGone;
      } else if (unsigned long code = calls_.tls.lastError(); code != 0) {
        outcome = failed(failure::tlsIoError, 0, calls_.tls.errorText(code));
      } else {
        outcome = failed(result == 0 ? failure::eofViolatesProtocol : failure::bioError, error);
      }
      outcome.sessionBroken = true;
      return outcome;
    default:
      return failed(failure::unknownTlsError);
  }
}

void TransportConnection::settle(const Outcome& outcome) {
  if (outcome.sessionBroken) noShutdown_ = true;
  if (outcome.failed()) reportTransportFailure(outcome);
}

void TransportConnection::reportTransportFailure(const Outcome& outcome) const {
  SCRAP_FRAME("reportTransportFailure");
  if (outcome.failure == nullptr) raiseTlsError(calls_.tls, outcome.error);
  raiseOsError(outcome.error, *outcome.failure, outcome.detail);
}

void TransportConnection::close() {
  closeConnection(Raising::allowed);
}

void TransportConnection::closeConnection(Raising raising) {
  SCRAP_FRAME("closeConnection");
  // Whatever the close notification does, the handle and socket go.
  struct Release {
    TransportConnection& connection;
    ~Release() { connection.release(); }
  } release{*this};
  if (!tls_ || ssl_ == nullptr || noShutdown_) return;
  HandshakeStateFunctions state;
  if (raising == Raising::allowed) {
    SCRAP_LINE();
    state = handshakeStateFunctions();
    if (state.inInit == nullptr && state.state == nullptr)
      base::raise(failure::missingSymbol, "SSL_in_init");
  } else {
    state = knownHandshakeStateFunctions();
  }
  bool finished = state.inInit != nullptr  ? state.inInit(ssl_) == 0
                  : state.state != nullptr ? (state.state(ssl_) & kStateInitBits) == 0
                                           : false;
  if (!finished) return;
  SCRAP_LINE();
  sendCloseNotify(raising);
}

void TransportConnection::sendCloseNotify(Raising raising) {
  SCRAP_FRAME("sendCloseNotify");
  const TlsFunctions& f = tlsFunctions();
  // Session writes go without MSG_NOSIGNAL, so a peer that has gone would
  // raise SIGPIPE; hold it blocked for this thread and take it back.
  bool mayRaise = raising == Raising::allowed;
  sigset_t pipeOnly;
  sigset_t previous;
  if (sigemptyset(&pipeOnly) != 0 || calls_.signals.addToSet(&pipeOnly, SIGPIPE) != 0) {
    if (mayRaise) raiseOsError(errno, failure::addPipeToSet);
    return;
  }
  if (int failed = calls_.signals.changeThreadMask(SIG_BLOCK, &pipeOnly, &previous)) {
    if (mayRaise) raiseOsError(failed, failure::blockPipe);
    return;
  }
  bool wasBlocked = sigismember(&previous, SIGPIPE) == 1;
  struct Unblock {
    SignalMaskCalls& signals;
    const sigset_t& set;
    bool pending;
    ~Unblock() {
      if (pending) signals.changeThreadMask(SIG_UNBLOCK, &set, nullptr);
    }
  } unblock{calls_.signals, pipeOnly, !wasBlocked};

  f.ERR_clear_error();
  beginTlsCall();
  int result = f.SSL_shutdown(ssl_);
  int error = errno;
  if (result != 0 && result != 1) {
    Outcome outcome = classify(result, error, Ending::closing);
    if (outcome.is == Outcome::Is::peerGone && error == EPIPE && !wasBlocked) {
      // Only wait when the signal is really pending, so this cannot block.
      sigset_t pending;
      int taken = 0;
      if (calls_.signals.pending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
        // sigwait returns its error instead of setting errno.
        if (int failed = calls_.signals.wait(&pipeOnly, &taken); failed != 0 && mayRaise) {
          raiseOsError(failed, failure::selectPipe);
        }
      }
    }
    if (outcome.failed() && mayRaise) {
      SCRAP_LINE();
      reportTransportFailure(outcome);
    }
  }
  if (!wasBlocked) {
    unblock.pending = false;
    if (int failed = calls_.signals.changeThreadMask(SIG_UNBLOCK, &pipeOnly, nullptr);
        failed != 0 && mayRaise) {
      raiseOsError(failed, failure::unblockPipe);
    }
  }
}

void TransportConnection::release() noexcept {
  if (ssl_ != nullptr) {
    tlsFunctions().SSL_free(ssl_);
    ssl_ = nullptr;
  }
  // Reads and sends after closing fail on the invalid descriptor instead of
  // touching a freed TLS handle.
  tls_ = false;
  if (descriptor_ >= 0) {
    ::close(descriptor_);
    descriptor_ = -1;
  }
}

}  // namespace fetch
