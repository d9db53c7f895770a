// One TCP connection, optionally under TLS, with its 4000-byte read buffer.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "byte_stream.h"

struct ssl_st;  // the library's SSL

namespace fetch {

struct TlsContext;

// The socket calls of plain connections, so tests can make them fail the way a
// real peer cannot on demand (a short write, EINTR, ECONNRESET). They follow
// the system calls' contract: -1 with errno set on failure.
class SocketIo {
 public:
  virtual ~SocketIo() = default;
  virtual ssize_t receive(int descriptor, void* buffer, std::size_t length, int flags);
  virtual ssize_t send(int descriptor, const void* bytes, std::size_t length, int flags);
  // The real calls.
  static SocketIo& system();
};

// Bytes held between reads: one server reply's lines arrive in few reads.
inline constexpr std::size_t kReadBufferSize = 4000;
// A line is cut after this many bytes so a peer cannot grow it without bound.
inline constexpr std::size_t kMaxLineLength = 1'000'001;
// Interrupted or would-block sends retried in one sendAll before giving up.
inline constexpr int kSendRetryLimit = 100;

class TransportConnection final : public ByteStream {
 public:
  // Takes ownership of a connected socket of the given address family.
  TransportConnection(int descriptor, int family);
  ~TransportConnection() override;
  TransportConnection(const TransportConnection&) = delete;
  TransportConnection& operator=(const TransportConnection&) = delete;

  std::string receiveLine() override;
  std::size_t receiveBytes(std::string& out, std::size_t n) override;
  void sendAll(std::string_view bytes) override;
  // Sends the TLS close notification when the session is healthy, then
  // releases the TLS handle and the socket.
  void close() override;

  int descriptor() const { return descriptor_; }
  int family() const { return family_; }
  bool tls() const { return tls_; }
  // Plain reads and sends go through io from now on.
  void useSocketIo(SocketIo& io) { io_ = &io; }

 private:
  friend void startTls(TlsContext* context, TransportConnection& connection,
                       const std::string& host);

  int refillReadBuffer();
  // Raises the error a failed call stands for; returns only for a tolerated
  // disconnection (or a result that is no failure).
  void reportTransportFailure(int result, int savedError, bool tolerateDisconnection);
  void checkPeerName(const std::string& host);
  void closeConnection(bool mayRaise);
  void sendCloseNotify(bool mayRaise);
  void release() noexcept;

  int descriptor_;
  int family_;
  std::array<char, kReadBufferSize> buffer_{};
  std::size_t fill_ = 0;
  std::size_t position_ = 0;
  int lastError_ = 0;
  bool tls_ = false;
  ssl_st* ssl_ = nullptr;
  TlsContext* context_ = nullptr;
  bool noShutdown_ = false;
  SocketIo* io_;
};

// Resolves host and connects; raises OSError or IOError as the user reads them.
std::unique_ptr<TransportConnection> dialTcp(const std::string& host, int port);
// Runs the TLS client handshake and checks the server's identity.
void startTls(TlsContext* context, TransportConnection& connection, const std::string& host);

}  // namespace fetch
