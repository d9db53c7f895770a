// One TCP connection, optionally under TLS: the byte source of the web
// client's reader for every real server.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "base/error.h"
#include "byte_source.h"

struct ssl_st;  // the library's SSL

namespace fetch {

struct TlsContext;

// The highest TCP port. The web client checks a URL's port against it where
// it reads the port's text; dialTcp takes only ports in range.
inline constexpr int kHighestPort = 65535;

// The socket calls of a connection, plain or under TLS, so tests can make them
// fail the way a real peer cannot on demand (a short write, EINTR,
// ECONNRESET). They follow the system calls' contract: -1 with errno set on
// failure.
class SocketIo {
 public:
  virtual ~SocketIo() = default;
  virtual ssize_t receive(int descriptor, void* buffer, std::size_t length, int flags);
  virtual ssize_t send(int descriptor, const void* bytes, std::size_t length, int flags);
  // The real calls.
  static SocketIo& system();
};

// Interrupted or would-block sends retried in one sendAll before giving up.
inline constexpr int kSendRetryLimit = 100;

class TransportConnection final : public ByteSource {
 public:
  // Takes ownership of a connected socket of the given address family.
  TransportConnection(int descriptor, int family);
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
  // Reads and sends, and a TLS session's own socket calls, go through io from
  // now on. A library without the functions that route a session's calls
  // leaves that session on the socket itself.
  void useSocketIo(SocketIo& io) { io_ = &io; }
  SocketIo& socketIo() const { return *io_; }

 private:
  enum class Disconnection { tolerated, fails };

  // Raises the error a failed call stands for; returns only for a tolerated
  // disconnection (or a result that is no failure).
  void reportTransportFailure(int result, int savedError, Disconnection disconnection);
  // Puts the session's socket calls through io_; false when the library
  // refuses.
  bool attachSocket();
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
  int lastError_ = 0;
  bool tls_ = false;
  ssl_st* ssl_ = nullptr;
  TlsContext* context_ = nullptr;
  bool noShutdown_ = false;
  SocketIo* io_;
};

// Resolves host and connects to port (0 to kHighestPort); raises OSError or
// IOError as the user reads them.
std::unique_ptr<TransportConnection> dialTcp(const std::string& host, int port);

// Raises OSError with the system's text for error, a line feed when there is
// such a text, and the entry's own words.
[[noreturn]] void raiseOsError(int error, const base::Failure& failure,
                               std::string_view detail = {},
                               std::source_location where = std::source_location::current());

}  // namespace fetch
