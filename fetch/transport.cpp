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
#include <utility>

#include "base/call_frame.h"
#include "base/error.h"
#include "tls_functions.h"
#include "tls_library.h"

namespace fetch {

namespace {

// The highest TCP port.
constexpr int kMaxPort = 65535;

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

[[noreturn]] void raiseOsError(int error, std::string_view note) {
  std::string text = systemText(error);
  if (!text.empty()) text += "\n";
  base::raise(base::kind::OSError, text + "Additional info: " + std::string(note));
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
  addrinfo* first = nullptr;
  AddressList() = default;
  AddressList(const AddressList&) = delete;
  AddressList& operator=(const AddressList&) = delete;
  ~AddressList() {
    if (first != nullptr) freeaddrinfo(first);
  }
};

}  // namespace

ssize_t SocketIo::receive(int descriptor, void* buffer, std::size_t length, int flags) {
  return ::recv(descriptor, buffer, length, flags);
}

ssize_t SocketIo::send(int descriptor, const void* bytes, std::size_t length, int flags) {
  return ::send(descriptor, bytes, length, flags);
}

SocketIo& SocketIo::system() {
  static SocketIo calls;
  return calls;
}

TransportConnection::TransportConnection(int descriptor, int family)
    : descriptor_(descriptor), family_(family), io_(&SocketIo::system()) {}

TransportConnection::~TransportConnection() {
  closeConnection(false);
}

std::unique_ptr<TransportConnection> dialTcp(const std::string& host, int port) {
  SCRAP_FRAME("dialTcp");
  SCRAP_LINE();
  std::string service = base::decimal(base::checkedRange(port, 0, kMaxPort));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  AddressList addresses;
  errno = 0;
  int resolved = getaddrinfo(host.c_str(), service.c_str(), &hints, &addresses.first);
  if (resolved != 0) raiseOsError(errno, gai_strerror(resolved));

  // One socket per family: a refused address leaves its socket usable for the
  // next address of the same family.
  PendingSocket ipv4;
  PendingSocket ipv6;
  PendingSocket* connected = nullptr;
  int connectedFamily = 0;
  bool attempted = false;
  int lastError = 0;
  for (addrinfo* a = addresses.first; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    PendingSocket& socket = a->ai_family == AF_INET ? ipv4 : ipv6;
    if (socket.descriptor < 0) {
      socket.descriptor = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
      if (socket.descriptor < 0) base::raise(base::kind::OSError, systemText(errno));
    }
    attempted = true;
    if (::connect(socket.descriptor, a->ai_addr, a->ai_addrlen) == 0) {
      connected = &socket;
      connectedFamily = a->ai_family;
      break;
    }
    lastError = errno;
  }
  if (connected != nullptr) {
    return std::make_unique<TransportConnection>(connected->keep(), connectedFamily);
  }
  if (attempted) base::raise(base::kind::OSError, systemText(lastError));
  base::raise(base::kind::IOError, "Couldn't resolve address: " + host);
}

void startTls(TlsContext* context, TransportConnection& connection, const std::string& host) {
  SCRAP_FRAME("startTls");
  const TlsFunctions& f = tlsFunctions();
  SCRAP_ASSERT(!connection.tls_, {});
  SSL* ssl = f.SSL_new(context->handle);
  if (ssl == nullptr) raiseTlsError();
  connection.ssl_ = ssl;
  connection.context_ = context;
  connection.tls_ = true;
  if (f.SSL_set_fd(ssl, connection.descriptor_) != 1) raiseTlsError();
  connection.noShutdown_ = false;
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
    connection.reportTransportFailure(result, error, false);
  }
  SCRAP_LINE();
  connection.checkPeerName(host);
}

void TransportConnection::checkPeerName(const std::string& host) {
  SCRAP_FRAME("checkPeerName");
  const TlsFunctions& f = tlsFunctions();
  PeerCertificateFunction peerCertificate = peerCertificateFunction();
  if (peerCertificate == nullptr) base::raise(base::kind::SslError, "SSL import failed");
  bool address = isIpAddress(host);
  CheckIpFunction checkIp = nullptr;
  if (address) {
    SCRAP_LINE();
    checkIp = checkIpFunction();
  }
  X509* certificate = peerCertificate(ssl_);
  if (certificate == nullptr) base::raise(base::kind::SslError, "No SSL certificate found.");
  int matches = address ? checkIp(certificate, host.c_str(), 0)
                        : f.X509_check_host(certificate, host.data(), host.size(),
                                            X509_CHECK_FLAG_ALWAYS_CHECK_SUBJECT, nullptr);
  f.X509_free(certificate);
  if (matches != 1) base::raise(base::kind::SslError, "SSL Certificate check failed.");
}

int TransportConnection::refillReadBuffer() {
  int result;
  if (tls_) {
    const TlsFunctions& f = tlsFunctions();
    f.ERR_clear_error();
    result = f.SSL_read(ssl_, buffer_.data(), static_cast<int>(buffer_.size()));
  } else {
    result = static_cast<int>(io_->receive(descriptor_, buffer_.data(), buffer_.size(), 0));
  }
  int error = errno;
  position_ = 0;
  fill_ = result > 0 ? static_cast<std::size_t>(result) : 0;
  if (result < 0) lastError_ = error;
  return result;
}

std::string TransportConnection::receiveLine() {
  SCRAP_FRAME("receiveLine");
  std::string line;
  for (;;) {
    if (position_ == fill_) {
      SCRAP_LINE();
      int result = refillReadBuffer();
      if (result == 0) return {};
      if (result < 0) {
        SCRAP_LINE();
        reportTransportFailure(result, lastError_, true);
        return {};
      }
    }
    const char* start = buffer_.data() + position_;
    std::size_t window = std::min(fill_ - position_, kMaxLineLength - line.size());
    const char* end = start + window;
    const char* stop = static_cast<const char*>(std::memchr(start, '\n', window));
    if (stop == nullptr) stop = end;
    if (const void* cr = std::memchr(start, '\r', static_cast<std::size_t>(stop - start))) {
      stop = static_cast<const char*>(cr);
    }
    line.append(start, stop);
    position_ += static_cast<std::size_t>(stop - start);
    if (stop == end) {
      if (line.size() == kMaxLineLength) return line;
      continue;
    }
    ++position_;
    if (*stop == '\r') {
      // A CR LF pair is one ending; wait for the byte after the CR to know.
      if (position_ == fill_) {
        SCRAP_LINE();
        int result = refillReadBuffer();
        if (result < 0) {
          SCRAP_LINE();
          reportTransportFailure(result, lastError_, true);
          return {};
        }
      }
      if (position_ < fill_ && buffer_[position_] == '\n') ++position_;
    }
    if (line.empty()) return "\r\n";
    return line;
  }
}

std::size_t TransportConnection::receiveBytes(std::string& out, std::size_t n) {
  SCRAP_FRAME("receiveBytes");
  std::size_t copied = 0;
  int result = 1;
  while (copied < n) {
    if (position_ == fill_) {
      SCRAP_LINE();
      result = refillReadBuffer();
      if (result <= 0) break;
    }
    std::size_t run = std::min(fill_ - position_, n - copied);
    out.append(buffer_.data() + position_, run);
    position_ += run;
    copied += run;
  }
  if (copied > 0 || result >= 0) return copied;
  SCRAP_LINE();
  reportTransportFailure(result, lastError_, true);
  return 0;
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
      result = f.SSL_write(ssl_, rest, static_cast<int>(std::min<std::size_t>(length, INT_MAX)));
    } else {
      result = io_->send(descriptor_, rest, length, MSG_NOSIGNAL);
    }
    int error = errno;
    if (result > 0) {
      sent += static_cast<std::size_t>(result);
      continue;
    }
    if (result < 0 && (error == EINTR || error == EAGAIN || error == EWOULDBLOCK)) {
      if (++retries > kSendRetryLimit) raiseOsError(error, "Could not send all data.");
      continue;
    }
    SCRAP_LINE();
    reportTransportFailure(static_cast<int>(result), error, true);
    return;  // the peer has gone; the next read finds the connection closed
  }
}

void TransportConnection::reportTransportFailure(int result, int savedError,
                                                 bool tolerateDisconnection) {
  SCRAP_FRAME("reportTransportFailure");
  int current = errno;
  if (!tls_) {
    if (result != -1) return;
    int error = savedError != 0 ? savedError : current != 0 ? current : lastError_;
    if (error == 0) {
      base::raise(base::kind::OSError, "Additional info: No valid socket error code available");
    }
    if (tolerateDisconnection && isDisconnection(error)) return;
    base::raise(base::kind::OSError, systemText(error));
  }
  if (result > 0) return;
  const TlsFunctions& f = tlsFunctions();
  int error = savedError != 0 ? savedError : current;
  switch (f.SSL_get_error(ssl_, result)) {
    case SSL_ERROR_SSL:
      noShutdown_ = true;
      raiseTlsError();
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
    case SSL_ERROR_WANT_CONNECT:
    case SSL_ERROR_WANT_ACCEPT:
      base::raise(base::kind::SslError, "Not enough data on socket.");
    case SSL_ERROR_WANT_X509_LOOKUP:
      base::raise(base::kind::SslError, "Function for x509 lookup has been called.");
    case SSL_ERROR_SYSCALL: {
      noShutdown_ = true;
      if (tolerateDisconnection && isDisconnection(error)) return;
      unsigned long code = f.ERR_peek_last_error();
      if (code == 0) {
        raiseOsError(error, result == 0 ? "IO error has occurred because an EOF was observed "
                                          "that violates the protocol"
                                        : "IO error has occurred in the BIO layer");
      }
      char text[256] = {};
      f.ERR_error_string(code, text);
      base::raise(base::kind::SslError, std::string("IO error has occurred ") + text);
    }
    case SSL_ERROR_ZERO_RETURN:
      base::raise(base::kind::SslError,
                  "TLS/SSL connection failed to initiate, socket closed prematurely.");
    default:
      base::raise(base::kind::SslError, "Unknown Error");
  }
}

void TransportConnection::close() {
  closeConnection(true);
}

void TransportConnection::closeConnection(bool mayRaise) {
  SCRAP_FRAME("closeConnection");
  // Whatever the close notification does, the handle and socket go.
  struct Release {
    TransportConnection& connection;
    ~Release() { connection.release(); }
  } release{*this};
  if (!tls_ || ssl_ == nullptr || noShutdown_) return;
  HandshakeStateFunctions state;
  if (mayRaise) {
    SCRAP_LINE();
    state = handshakeStateFunctions();
    if (state.inInit == nullptr && state.state == nullptr) {
      base::raise(base::kind::LibraryError, "could not find symbol: SSL_in_init");
    }
  } else {
    state = knownHandshakeStateFunctions();
  }
  bool finished = state.inInit != nullptr  ? state.inInit(ssl_) == 0
                  : state.state != nullptr ? (state.state(ssl_) & kStateInitBits) == 0
                                           : false;
  if (!finished) return;
  SCRAP_LINE();
  sendCloseNotify(mayRaise);
}

void TransportConnection::sendCloseNotify(bool mayRaise) {
  SCRAP_FRAME("sendCloseNotify");
  const TlsFunctions& f = tlsFunctions();
  // The library writes with plain write(), so a peer that has gone would
  // raise SIGPIPE; hold it blocked for this thread and take it back.
  sigset_t pipeOnly;
  sigset_t previous;
  if (sigemptyset(&pipeOnly) != 0 || sigaddset(&pipeOnly, SIGPIPE) != 0) {
    if (mayRaise) raiseOsError(errno, "Couldn't add SIGPIPE to Sigset");
    return;
  }
  if (int failed = pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous)) {
    if (mayRaise) raiseOsError(failed, "Couldn't block SIGPIPE");
    return;
  }
  bool wasBlocked = sigismember(&previous, SIGPIPE) == 1;
  struct Unblock {
    const sigset_t& set;
    bool pending;
    ~Unblock() {
      if (pending) pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
  } unblock{pipeOnly, !wasBlocked};

  f.ERR_clear_error();
  errno = 0;
  int result = f.SSL_shutdown(ssl_);
  int error = errno;
  if (result != 0 && result != 1) {
    int failure = f.SSL_get_error(ssl_, result);
    bool closedUnderneath = failure == SSL_ERROR_ZERO_RETURN || failure == SSL_ERROR_SYSCALL;
    if (closedUnderneath && error == EPIPE && !wasBlocked) {
      // Only wait when the signal is really pending, so this cannot block.
      sigset_t pending;
      int signal = 0;
      if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1 &&
          sigwait(&pipeOnly, &signal) != 0 && mayRaise) {
        raiseOsError(errno, "Couldn't select SIGPIPE");
      }
    }
    if (mayRaise && !(closedUnderneath && isDisconnection(error))) {
      SCRAP_LINE();
      reportTransportFailure(result, error, true);
    }
  }
  if (!wasBlocked) {
    unblock.pending = false;
    if (int failed = pthread_sigmask(SIG_UNBLOCK, &pipeOnly, nullptr); failed != 0 && mayRaise) {
      raiseOsError(failed, "Couldn't unblock SIGPIPE");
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
