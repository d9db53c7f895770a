// A plain TCP peer on loopback, run on a thread of the test: it accepts one
// connection, sends the given pieces one after another (pausing between them
// so each arrives in its own read), stops sending, and records everything it
// receives until the other side closes. Or, ending with a reset, it drops the
// connection at once after the pieces, as a crashed peer does.
// A test that forks must let the thread start only after the fork: the child
// gets the forking thread alone, and a lock the peer's thread held at that
// moment (the sanitizer allocator's, say) stays locked in the child for ever.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class ScriptedPeer {
 public:
  enum class Ending { orderly, reset };
  // Serving from the constructor, or only from start(); the socket listens
  // either way, so a client may connect before the thread runs.
  enum class Start { now, onStart };

  explicit ScriptedPeer(std::vector<std::string> pieces, int family = AF_INET,
                        Ending ending = Ending::orderly, Start when = Start::now)
      : pieces_(std::move(pieces)), ending_(ending) {
    listener_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("socket failed");
    sockaddr_storage address{};
    socklen_t length;
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof(sockaddr_in);
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      length = sizeof(sockaddr_in6);
    }
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(listener_);
      throw std::runtime_error("could not listen on loopback");
    }
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    if (when == Start::now) start();
  }
  ~ScriptedPeer() {
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  int port() const { return port_; }
  void start() {
    if (!thread_.joinable()) thread_ = std::thread([this] { serve(); });
  }
  // Everything the client sent; waits until the client has closed.
  std::string received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  // Long enough for the client to have read the previous piece.
  static constexpr auto kPause = std::chrono::milliseconds(20);
  // A test that never connects must not hang the run.
  static constexpr int kAcceptWaitMs = 10000;

  void serve() {
    pollfd waiting{listener_, POLLIN, 0};
    if (::poll(&waiting, 1, kAcceptWaitMs) != 1) return;
    int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(kPause);
      const std::string& piece = pieces_[i];
      std::size_t sent = 0;
      while (sent < piece.size()) {
        ssize_t n = ::send(connection, piece.data() + sent, piece.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
    }
    if (ending_ == Ending::reset) {
      std::this_thread::sleep_for(kPause);
      linger abort{1, 0};
      ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      ::close(connection);
      return;
    }
    ::shutdown(connection, SHUT_WR);
    char chunk[4096];
    for (;;) {
      ssize_t n = ::recv(connection, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      received_.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(connection);
  }

  std::vector<std::string> pieces_;
  Ending ending_;
  int listener_ = -1;
  int port_ = 0;
  std::string received_;
  std::thread thread_;
};

// 127.0.0.1 with any port, for bind to choose one.
inline sockaddr_in anyLoopbackPort() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A port on loopback where nothing listens.
inline int refusedPort() {
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = anyLoopbackPort();
  socklen_t length = sizeof address;
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), length);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  return ntohs(address.sin_port);
}

}  // namespace testing_support
