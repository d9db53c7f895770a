// One TCP connection, optionally under TLS: the byte source of the web
// client's reader for every real server.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "base/error.h"
#include "byte_source.h"
#include "tls_library.h"

struct addrinfo;
struct ssl_st;  // the library's SSL

namespace fetch {

// The highest TCP port. The web client checks a URL's port against it where
// it reads the port's text; dialTcp takes only ports in range.
inline constexpr int kHighestPort = 65535;

// The socket calls of a connection, plain or under TLS, and the resolver's,
// so tests can make them fail the way a real peer or resolver cannot on
// demand (a short write, EINTR, ECONNRESET, an address of another family).
// They follow the system calls' contract: -1 with errno set on failure, and
// the resolver's own codes.
class SocketIo {
 public:
  virtual ~SocketIo() = default;
  virtual ssize_t receive(int descriptor, void* buffer, std::size_t length, int flags);
  virtual ssize_t send(int descriptor, const void* bytes, std::size_t length, int flags);
  // getaddrinfo, and freeaddrinfo for what it found.
  virtual int resolve(const char* host, const char* service, const addrinfo* hints,
                      addrinfo** found);
  virtual void release(addrinfo* found);
  // The real calls.
  static SocketIo& system();
};

// The signal-mask calls that closing a TLS session makes around its close
// notification, so tests can make them fail as they never do for SIGPIPE.
// They follow the calls' contracts: sigaddset and sigpending return -1 with
// errno set; pthread_sigmask and sigwait return the error number.
class SignalMaskCalls {
 public:
  virtual ~SignalMaskCalls() = default;
  virtual int addToSet(sigset_t* set, int signal);
  virtual int changeThreadMask(int how, const sigset_t* set, sigset_t* previous);
  virtual int pending(sigset_t* set);
  virtual int wait(const sigset_t* set, int* taken);
  // The real calls.
  static SignalMaskCalls& system();
};

// The calls a connection makes underneath it, given when it is made: the
// product's are the real ones, and a test hands in its own to play a peer, a
// resolver, a library or a signal mask that fails on demand.
struct TransportCalls {
  // Reads and sends, a TLS session's own socket calls, and the resolver. A
  // library without the functions that route a session's calls leaves that
  // session on the socket itself.
  SocketIo& socket = SocketIo::system();
  // The library's answers about a session's failures, and its peer
  // certificate lookup.
  TlsContextCalls& tls = TlsContextCalls::library();
  // The mask that closing a session holds SIGPIPE in.
  SignalMaskCalls& signals = SignalMaskCalls::system();
};

// Interrupted or would-block sends retried in one sendAll before giving up.
inline constexpr int kSendRetryLimit = 100;

class TransportConnection final : public ByteSource {
 public:
  // Takes ownership of a connected socket of the given address family.
  TransportConnection(int descriptor, int family, const TransportCalls& calls = {});
  ~TransportConnection() override;
  TransportConnection(const TransportConnection&) = delete;
  TransportConnection& operator=(const TransportConnection&) = delete;

  std::size_t receive(char* buffer, std::size_t length, PeerGone gone) override;
  void sendAll(std::string_view bytes) override;
  // Sends the TLS close notification when the session is healthy, then
  // releases the TLS handle and the socket.
  void close() override;

  // Runs the TLS client handshake and checks the server's identity.
  void startTls(TlsContext* context, const std::string& host);

  int descriptor() const { return descriptor_; }
  int family() const { return family_; }
  bool tls() const { return tls_; }
  // The socket calls, which a TLS session's own reads and writes use too.
  SocketIo& socketIo() const { return calls_.socket; }

 private:
  // What counts as the peer's end for the operation a call was part of,
  // besides nothing at all going wrong.
  enum class Ending {
    // The handshake: nothing; every failure fails it.
    none,
    // Sending: the peer having gone (a reset or a broken pipe).
    disconnection,
    // The close notification: the peer having gone, also after its own
    // close notification.
    closing,
    // A read: the close notification, the peer having gone, or the socket's
    // end without the notification; the reply's framing then decides.
    anyEnd,
    // A read of data that runs to the close: only the close notification.
    notification,
  };
  struct Outcome;

  // What a call that returned result, with error as its error number, comes
  // to. It changes nothing: a caller whose outcome marks the session broken
  // records that closing sends no close notification.
  Outcome classify(int result, int error, Ending ending) const;
  // Marks a session the library broke, so closing sends no close
  // notification, and raises the failure the outcome names, if any.
  void settle(const Outcome& outcome);
  // The failure an outcome names, with this routine in the trace.
  [[noreturn]] void reportTransportFailure(const Outcome& outcome) const;
  // Puts the session's socket calls through socketIo(); false when the
  // library refuses.
  bool attachSocket();
  // Whether the session's socket calls have seen the end of the socket.
  bool socketEnded() const;
  void checkPeerName(const std::string& host);
  // Whether a TLS read failed only because a socket call was interrupted:
  // the session then goes on where it stopped, so the read is made again.
  bool interruptedInTheMiddle(int result, int error);
  enum class Raising { allowed, never };
  void closeConnection(Raising raising);
  void sendCloseNotify(Raising raising);
  void release() noexcept;

  int descriptor_;
  int family_;
  bool tls_ = false;
  ssl_st* ssl_ = nullptr;
  TlsContext* context_ = nullptr;
  bool noShutdown_ = false;
  TransportCalls calls_;
};

// Resolves host and connects to port (0 to kHighestPort); raises OSError or
// IOError as the user reads them. A resolver failure leads with the system's
// text only for EAI_SYSTEM, the one code that leaves its cause in errno. Each
// address gets a socket of its own. The resolver and the connection's calls
// are the given ones.
std::unique_ptr<TransportConnection> dialTcp(const std::string& host, int port,
                                             const TransportCalls& calls = {});

// Raises OSError with the system's text for error, a line feed when there is
// such a text, and the entry's own words.
[[noreturn]] void raiseOsError(int error, const base::Failure& failure,
                               std::string_view detail = {},
                               std::source_location where = std::source_location::current());

}  // namespace fetch
