#include "fetch/transport.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "fetch/buffered_reader.h"
#include "fetch/failures.h"
#include "fetch/tls_library.h"
#include "support/raised.h"
#include "support/scripted_peer.h"
#include "support/test_ca.h"
#include "support/tls_test_server.h"

namespace fetch {
namespace {

using testing_support::IssuedCertificate;
using testing_support::ScriptedPeer;
using testing_support::TestCa;
using testing_support::TlsTestServer;

using testing_support::raised;
using testing_support::refusedPort;

// A dialled connection with the reader the web client puts over it.
class Connected {
 public:
  // The reference is bound to the object before the pointer to it moves into the reader. The move
  // hands over ownership but leaves the object where it is, so the reference stays good for as
  // long as the reader keeps the connection.
  explicit Connected(std::unique_ptr<TransportConnection> connection)
      : connection_(*connection), reader_(std::move(connection)) {}
  // Gives access to the connection underneath for sending, handshakes and closing. Reads go
  // through the reader instead, since bytes it has already buffered can no longer be had from the
  // socket.
  TransportConnection* operator->() { return &connection_; }
  BufferedReader& reader() { return reader_; }
  std::string receiveLine() { return reader_.receiveLine(); }
  // Appends what arrived to out; returns how many bytes that was.
  std::size_t receiveBytes(std::string& out, std::size_t n) {
    // The reader fills a PageText, so the bytes are gathered there first and then added to out.
    // What out held before stays in front of them.
    PageText body;
    std::size_t got = reader_.receiveBytes(body, n);
    out += body.view();
    return got;
  }
  // If the read raises, the exception leaves this method and the part of the body gathered so far
  // is lost with the local text.
  std::string receiveToEnd() {
    PageText body;
    reader_.receiveToEnd(body);
    return std::string(body.view());
  }

 private:
  // Must stay declared before reader_: members are initialised in declaration order, and the other
  // way round the constructor would dereference a pointer that had already been moved away.
  TransportConnection& connection_;
  BufferedReader reader_;
};

// Lines until the peer closes, the closing empty text included.
std::vector<std::string> linesUntilClosed(Connected& connection) {
  std::vector<std::string> lines;
  for (;;) {
    lines.push_back(connection.receiveLine());
    // An empty text can only mean the end here, because an empty line from the peer is handed over
    // as "\r\n". For "abc\r\ndef\n" the result is "abc", "def", "".
    if (lines.back().empty()) return lines;
  }
}

// Counts the entries of /proc/self/fd, leaving out "." and "..". The descriptor that opendir
// itself holds is counted too, but it is there in every call, so two counts can still be compared.
// The figure covers the whole process, test servers' descriptors in it included.
int openDescriptorCount() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

// A listening socket that never accepts: connections complete in its backlog.
class Backlog {
 public:
  // The constructor does not check its calls. A failure would show up later as dials to port()
  // that do not connect.
  Backlog() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = testing_support::anyLoopbackPort();
    socklen_t length = sizeof address;
    bind(listener_, reinterpret_cast<sockaddr*>(&address), length);
    // The leak test opens 200 connections here and none is accepted, so the queue is asked to hold
    // more than that number.
    listen(listener_, 512);
    // Reads back the address the socket really has, since the port is not chosen here. It comes in
    // network byte order and is converted before it is kept.
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Backlog() { close(listener_); }
  int port() const { return port_; }

 private:
  int listener_;
  int port_;
};

// Base for the plain and the TLS tests. SetUp runs before each test, so SIGPIPE is ignored again
// at the start of each, even though one test further down changes its action for a while.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As the program does at start-up: a peer that has gone must not kill us.
    signal(SIGPIPE, SIG_IGN);
  }
};

// A line ends at LF or at CR LF, and the ending is taken off. An empty line is the exception: it
// comes back as "\r\n", so that it differs from the empty text that means the peer has closed.
// Thus "\r\n\n\rx\n" gives "\r\n" twice and then "\rx". The rows with two pieces split the text
// around a CR, so that CR and what follows it may arrive in separate reads.
TEST_F(TransportTest, LinesEndAtLineFeedAloneOrAfterACarriageReturn) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
  } cases[] = {
      {{"abc\r\ndef\n"}, {"abc", "def", ""}},
      // A lone CR is a byte of the line, whatever follows it.
      {{"abc\rdef\n"}, {"abc\rdef", ""}},
      {{"abc\r", "def\n"}, {"abc\rdef", ""}},
      {{"abc\r", "\ndef\n"}, {"abc", "def", ""}},
      {{"\r\n\n\rx\n"}, {"\r\n", "\r\n", "\rx", ""}},
      {{"a\r\r\nb\n"}, {"a\r", "b", ""}},
      {{"\r\r\n"}, {"\r", ""}},
      {{std::string("a\0b\n", 4)}, {std::string("a\0b", 3), ""}},
      // A peer closing mid-line: the partial line is dropped.
      {{"abc\ndef"}, {"abc", ""}},
      {{"abc\r"}, {""}},
      {{}, {""}},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer(c.pieces);
    Connected connection(dialTcp("127.0.0.1", peer.port()));
    EXPECT_EQ(linesUntilClosed(connection), c.lines) << ::testing::PrintToString(c.pieces);
  }
}

// The rows fit a cap of 1,000,001 bytes with the line's ending counted in. A million x and an LF
// just fit and give one line. With 1,000,001 x the line is cut before its LF is seen, and the LF
// left over then reads as an empty line, "\r\n". Bytes beyond the cap are not lost: they start the
// next line.
TEST_F(TransportTest, LongLinesAreCutAfterTheCap) {
  const std::string cap(kMaxLineLength, 'x');
  struct Case {
    std::string sent;
    std::vector<std::string> lines;
  } cases[] = {
      {std::string(1'000'000, 'x') + "\n", {std::string(1'000'000, 'x'), ""}},
      {cap + "\n", {cap, "\r\n", ""}},
      {cap + "\r\nnext\n", {cap, "\r\n", "next", ""}},
      {cap + "yz\n", {cap, "yz", ""}},
      {cap + cap + "\n", {cap, cap, "\r\n", ""}},
      // The cap falls on the CR of a CR LF: the line ends there.
      {std::string(1'000'000, 'x') + "\r\nnext\n", {std::string(1'000'000, 'x'), "next", ""}},
      {std::string(1'000'000, 'x') + "\ry\n", {std::string(1'000'000, 'x') + "\r", "y", ""}},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer({c.sent});
    Connected connection(dialTcp("127.0.0.1", peer.port()));
    std::vector<std::string> lines = linesUntilClosed(connection);
    // Stops the test on a different count, because the loop below indexes both vectors by the same
    // i.
    ASSERT_EQ(lines.size(), c.lines.size()) << c.sent.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Compared inside EXPECT_TRUE, so a mismatch prints the line's index and size and not a
      // million characters twice.
      EXPECT_TRUE(lines[i] == c.lines[i]) << "line " << i << " has " << lines[i].size();
    }
  }
}

// Repeats the letters a to w, so byte 22 is 'w' and byte 23 is 'a' again. With a period of 23, a
// lost or repeated block of a usual buffer size shifts the pattern and is noticed: 4096 bytes
// leave a remainder of 2, so the letters after the gap would be two places off.
std::string numberedBytes(std::size_t n) {
  std::string bytes;
  for (std::size_t i = 0; i < n; ++i) bytes += static_cast<char>('a' + i % 23);
  return bytes;
}

// The first piece carries the head and 3,000 body bytes together, so reading the two lines can
// leave body bytes in the reader's buffer. The byte read has to begin with those and then go on to
// the socket.
TEST_F(TransportTest, ByteReadsCrossBufferRefillsAndShortenOnlyAtTheEnd) {
  std::string body = numberedBytes(10'000);
  ScriptedPeer peer({"HTTP/1.1 200 OK\r\n\r\n" + body.substr(0, 3000), body.substr(3000)});
  Connected connection(dialTcp("127.0.0.1", peer.port()));
  EXPECT_EQ(connection.receiveLine(), "HTTP/1.1 200 OK");
  EXPECT_EQ(connection.receiveLine(), "\r\n");
  // Text already in place, to show that the read adds to it and that the returned count covers
  // just the new bytes.
  std::string out = "kept:";
  EXPECT_EQ(connection.receiveBytes(out, 9'000), 9'000u);
  EXPECT_EQ(out, "kept:" + body.substr(0, 9'000));
  out.clear();
  // Of the 10,000 body bytes 9,000 are gone, so a request for 4,000 gets the last 1,000. A short
  // count therefore means the end was reached, and the next read returns 0.
  EXPECT_EQ(connection.receiveBytes(out, 4'000), 1'000u);
  EXPECT_EQ(out, body.substr(9'000));
  EXPECT_EQ(connection.receiveBytes(out, 4'000), 0u);
}

TEST_F(TransportTest, SendAllDeliversEveryByteOnce) {
  std::string request = numberedBytes(3'000'000);
  ScriptedPeer peer({});
  Connected connection(dialTcp("127.0.0.1", peer.port()));
  connection->sendAll(request);
  // Closing first gives the peer's stream an end, so what it received can be taken as complete.
  connection->close();
  EXPECT_TRUE(peer.received() == request);
}

// Plain socket calls with scripted failures; once the script runs out, the
// real calls. The resolver can be made to find only an address of a family
// that TCP does not use, to find given ports on loopback, or to fail.
class ScriptedSocketIo : public SocketIo {
 public:
  // One scripted answer for one call. {3} lets the real call handle at most 3 bytes, and {-1,
  // EINTR} fails without touching the socket. A limit of 0 would still make the real call, with
  // length 0.
  struct Step {
    ssize_t limitOrFailure;  // > 0: at most this many bytes; < 0: fail with error
    int error = 0;
  };
  // Steps are used up from the front, one for each call, so what is left in a list tells a test
  // how many calls were made. Tests may refill the lists while a connection is open.
  std::vector<Step> sends;
  std::vector<Step> receives;
  // Counts each send, scripted failures included. It runs on from the dial, so a test that wants
  // the calls of one operation sets it back to 0 first.
  int sendCalls = 0;
  bool foreignAddressOnly = false;
  std::vector<int> loopbackPorts;  // 127.0.0.1 with each port, in order
  struct ResolverFailure {
    int code;
    int error;  // errno as the resolver leaves it
  };
  std::optional<ResolverFailure> resolverFailure;

  ssize_t send(int descriptor, const void* bytes, std::size_t length, int flags) override {
    ++sendCalls;
    return play(sends, length, [&](std::size_t n) { return ::send(descriptor, bytes, n, flags); });
  }
  ssize_t receive(int descriptor, void* buffer, std::size_t length, int flags) override {
    return play(receives, length,
                [&](std::size_t n) { return ::recv(descriptor, buffer, n, flags); });
  }
  int resolve(const char* host, const char* service, const addrinfo* hints,
              addrinfo** found) override {
    // The settings have an order of precedence: a scripted failure wins over loopback ports, and
    // those win over the foreign address. With none of them set the real resolver answers.
    if (resolverFailure) {
      // errno is set for each code, not just for EAI_SYSTEM, so that tests can leave a misleading
      // value beside a code that does not refer to it.
      errno = resolverFailure->error;
      return resolverFailure->code;
    }
    if (!loopbackPorts.empty()) {
      // Both vectors get their full size before any address in them is taken. Growing them inside
      // the loop could move the elements and leave ai_addr and ai_next pointing at freed memory.
      // The fresh elements are zeroed, so the last ai_next stays null and ends the list.
      loopback_.assign(loopbackPorts.size(), {});
      addresses_.assign(loopbackPorts.size(), {});
      for (std::size_t i = 0; i < loopbackPorts.size(); ++i) {
        loopback_[i].sin_family = AF_INET;
        loopback_[i].sin_port = htons(static_cast<std::uint16_t>(loopbackPorts[i]));
        loopback_[i].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addresses_[i].ai_family = AF_INET;
        addresses_[i].ai_socktype = SOCK_STREAM;
        addresses_[i].ai_protocol = IPPROTO_TCP;
        addresses_[i].ai_addr = reinterpret_cast<sockaddr*>(&loopback_[i]);
        addresses_[i].ai_addrlen = sizeof loopback_[i];
        // Links the previous entry to this one, which keeps the list in the order of
        // loopbackPorts. The dial is expected to try the ports in that order.
        if (i > 0) addresses_[i - 1].ai_next = &addresses_[i];
      }
      *found = addresses_.data();
      return 0;
    }
    if (!foreignAddressOnly) return SocketIo::resolve(host, service, hints, found);
    // Clears what an earlier call left, so the list is this single entry with a null ai_next. Its
    // family is AF_UNIX, which leaves the dial with an address it found but cannot use.
    foreign_ = {};
    foreign_.ai_family = AF_UNIX;
    foreign_.ai_socktype = SOCK_STREAM;
    foreign_.ai_addr = reinterpret_cast<sockaddr*>(&unixAddress_);
    foreign_.ai_addrlen = sizeof unixAddress_;
    *found = &foreign_;
    return 0;
  }
  void release(addrinfo* found) override {
    // Lists built from this object's own members were not allocated by the resolver and must not
    // be handed to its release. Any other list came from SocketIo::resolve and goes back there.
    if (found != &foreign_ && found != addresses_.data()) SocketIo::release(found);
  }

 private:
  // Takes the next step of a script and answers the call with it: a negative step sets errno and
  // returns -1, any other passes a shortened length to the real call. An empty script passes the
  // full length through.
  ssize_t play(std::vector<Step>& script, std::size_t length,
               const std::function<ssize_t(std::size_t)>& real) {
    if (script.empty()) return real(length);
    // Copied before the erase, which would leave a reference to the front element dangling.
    Step step = script.front();
    script.erase(script.begin());
    if (step.limitOrFailure < 0) {
      errno = step.error;
      return -1;
    }
    // The smaller of the two counts, because a step may allow more than the caller asked for: with
    // a limit of 5 and 2 bytes left, the real call gets 2.
    return real(std::min(length, static_cast<std::size_t>(step.limitOrFailure)));
  }

  addrinfo foreign_{};
  sockaddr_un unixAddress_{AF_UNIX, {}};
  // These and the foreign entry back the pointers that resolve hands out, so the object has to
  // stay alive and in place until the dial has released its list.
  std::vector<sockaddr_in> loopback_;
  std::vector<addrinfo> addresses_;
};

TEST_F(TransportTest, SendInterruptedAfterAPartialWriteContinuesWithTheRest) {
  ScriptedPeer peer({});
  ScriptedSocketIo io;
  // The request is 29 bytes long. The steps send 3, fail twice, send 5 and fail once more, and
  // then the script is empty and the real call gets the remaining 21. A send that began again from
  // the start after an interruption would leave repeated bytes with the peer.
  io.sends = {{3}, {-1, EINTR}, {-1, EAGAIN}, {5}, {-1, EINTR}};
  Connected connection(dialTcp("127.0.0.1", peer.port(), {.socket = io}));
  connection->sendAll("GET / HTTP/1.1\r\nHost: srv\r\n\r\n");
  connection->close();
  EXPECT_EQ(peer.received(), "GET / HTTP/1.1\r\nHost: srv\r\n\r\n");
}

TEST_F(TransportTest, SendGivesUpAfterAHundredRetries) {
  ScriptedPeer peer({});
  ScriptedSocketIo io;
  // Exactly as many failures as retries are allowed. The call after them is the real one and
  // succeeds, which makes limit + 1 calls in all.
  io.sends.assign(kSendRetryLimit, {-1, EINTR});
  Connected connection(dialTcp("127.0.0.1", peer.port(), {.socket = io}));
  connection->sendAll("fits after exactly the limit");
  EXPECT_EQ(io.sendCalls, kSendRetryLimit + 1);

  // One failure more than the limit, so the last permitted call fails too and sendAll raises. The
  // report leads with the system text of that error, on a line of its own, followed by the
  // transport's text.
  io.sends.assign(kSendRetryLimit + 1, {-1, EAGAIN});
  io.sendCalls = 0;
  base::ErrorRecord error = raised([&] { connection->sendAll("never sent"); });
  EXPECT_EQ(error.kind, failure::sendGaveUp.kind);
  EXPECT_EQ(error.message,
            std::string(std::strerror(EAGAIN)) + "\n" + base::messageOf(failure::sendGaveUp));
  EXPECT_EQ(io.sendCalls, kSendRetryLimit + 1);
  connection->close();
  // Just the first text arrived: the send that gave up had put nothing on the wire.
  EXPECT_EQ(peer.received(), "fits after exactly the limit");
}

// ECONNRESET, EPIPE and ENETRESET mean that the peer has gone. A send then returns quietly and a
// line or byte read reports the end. Any other error raises with the system's text.
TEST_F(TransportTest, SocketFailuresRaiseUnlessThePeerHasGone) {
  struct Case {
    int error;
    bool tolerated;
  } cases[] = {
      {ECONNRESET, true}, {EPIPE, true}, {ENETRESET, true}, {ENOTCONN, false}, {EIO, false},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer({"unread\n"});
    ScriptedSocketIo io;
    io.sends = {{-1, c.error}};
    // One failure for the line read and one for the byte read. The peer's "unread\n" stays in the
    // socket, because a scripted failure takes the place of the real receive.
    io.receives = {{-1, c.error}, {-1, c.error}};
    Connected connection(dialTcp("127.0.0.1", peer.port(), {.socket = io}));
    if (c.tolerated) {
      connection->sendAll("dropped");
      // A single call shows that the send was dropped at once and not retried as after EINTR.
      EXPECT_EQ(io.sendCalls, 1);
      EXPECT_EQ(connection.receiveLine(), "");
      std::string out;
      EXPECT_EQ(connection.receiveBytes(out, 10), 0u);
    } else {
      // The three operations run on the same connection, each using up one scripted failure, so
      // raising in one must not stop the next from reaching its own call.
      for (auto operation : std::vector<std::function<void()>>{[&] { connection->sendAll("x"); },
                                                               [&] { connection.receiveLine(); },
                                                               [&] {
                                                                 std::string out;
                                                                 connection.receiveBytes(out, 10);
                                                               }}) {
        base::ErrorRecord error = raised(operation);
        EXPECT_EQ(error.kind, base::kind::OSError);
        EXPECT_EQ(error.message, std::strerror(c.error));
      }
    }
  }
}

// Here the errors that end a line or a counted read quietly have to raise. A body read to the end
// has no length to check against, so a cut body would otherwise pass for a whole one.
TEST_F(TransportTest, DisconnectionFailsABodyReadToTheEnd) {
  for (int error : {ECONNRESET, EPIPE, ENETRESET}) {
    ScriptedPeer peer({"unread\n"});
    ScriptedSocketIo io;
    // Three bytes of "unread\n" get through before the failure, so the error strikes in the middle
    // of the body and the bytes already read do not turn it into a success.
    io.receives = {{3}, {-1, error}};
    Connected connection(dialTcp("127.0.0.1", peer.port(), {.socket = io}));
    base::ErrorRecord raisedError = raised([&] { connection.receiveToEnd(); });
    EXPECT_EQ(raisedError.kind, failure::systemError.kind);
    EXPECT_EQ(raisedError.message, std::strerror(error));
  }
  // An orderly end is the end of such a body.
  ScriptedPeer peer({"all of it"});
  Connected connection(dialTcp("127.0.0.1", peer.port()));
  EXPECT_EQ(connection.receiveToEnd(), "all of it");
}

TEST_F(TransportTest, FailureWithoutAnErrorNumberSaysSo) {
  ScriptedPeer peer({});
  ScriptedSocketIo io;
  // A failed call that leaves errno at 0 has no system text to show, so the report is the
  // transport's text alone, without a leading line.
  io.receives = {{-1, 0}};
  Connected connection(dialTcp("127.0.0.1", peer.port(), {.socket = io}));
  base::ErrorRecord error = raised([&] { connection.receiveLine(); });
  EXPECT_EQ(error.kind, failure::noErrorCode.kind);
  EXPECT_EQ(error.message, base::messageOf(failure::noErrorCode));
}

// The library answering as a test says about a session's failed calls; left
// unset, each answer is the installed library's.
class ScriptedTlsCalls : public TlsContextCalls {
 public:
  // While this is set, it answers for each failed call of the session, whatever really went wrong.
  // The reported class can thus be chosen apart from the socket error behind it.
  std::optional<int> failureClass;
  std::optional<unsigned long> newestError;  // 0: the queue is empty
  bool noPeerCertificateCall = false;
  bool noPeerCertificate = false;

  int sessionFailure(ssl_st* session, int result) override {
    return failureClass ? *failureClass : TlsContextCalls::sessionFailure(session, result);
  }
  unsigned long lastError() override {
    return newestError ? *newestError : TlsContextCalls::lastError();
  }
  std::string errorText(unsigned long code) override {
    // Any set newestError switches to the scripted text, which gives the code in hex without a
    // prefix: 0xA000126 becomes "library text for a000126".
    if (!newestError) return TlsContextCalls::errorText(code);
    std::ostringstream text;
    text << "library text for " << std::hex << code;
    return text.str();
  }
  PeerCertificateFunction peerCertificateFunction() override {
    // Two different lacks: with the first flag the library offers no function to ask for the
    // peer's certificate, with the second there is one and it finds no certificate. Each has a
    // report of its own.
    if (noPeerCertificateCall) return nullptr;
    if (noPeerCertificate) return [](const ssl_st*) -> x509_st* { return nullptr; };
    return TlsContextCalls::peerCertificateFunction();
  }
};

// The signal-mask calls with one of them failing; the real ones otherwise.
// An unblocking that fails has still unblocked, so no test leaves SIGPIPE
// blocked behind it.
class ScriptedSignalMask : public SignalMaskCalls {
 public:
  enum class Fault { none, add, block, wait, unblock };
  Fault fault = Fault::none;

  // Fails in the style of sigaddset, with -1 and the reason in errno. The mask and wait calls
  // below return the error number itself, and a caller has to treat the two styles differently.
  int addToSet(sigset_t* set, int signal) override {
    if (fault != Fault::add) return SignalMaskCalls::addToSet(set, signal);
    errno = EINVAL;
    return -1;
  }
  int changeThreadMask(int how, const sigset_t* set, sigset_t* previous) override {
    // A failed block returns before the real call, so the thread's mask is left as it was.
    if (fault == Fault::block && how == SIG_BLOCK) return EINVAL;
    int result = SignalMaskCalls::changeThreadMask(how, set, previous);
    return fault == Fault::unblock && how == SIG_UNBLOCK ? EINVAL : result;
  }
  // SIGPIPE pending, and waiting for it fails.
  int pending(sigset_t* set) override {
    // For the wait fault the set is made up: it names SIGPIPE whether or not one is pending, which
    // leads the caller on to the wait that then fails.
    if (fault != Fault::wait) return SignalMaskCalls::pending(set);
    sigemptyset(set);
    sigaddset(set, SIGPIPE);
    return 0;
  }
  int wait(const sigset_t* set, int* taken) override {
    return fault == Fault::wait ? EINVAL : SignalMaskCalls::wait(set, taken);
  }
};

// Covers both address families, and a name whose first address may refuse. Close-on-exec is
// checked on the descriptor because without it a program started by this process would inherit the
// connection.
TEST_F(TransportTest, DialConnectsOverEitherFamilyWithCloseOnExec) {
  struct Case {
    std::string host;
    int listenFamily;
  } cases[] = {
      {"127.0.0.1", AF_INET},
      {"::1", AF_INET6},
      // The resolver may give ::1 first: that refusal moves on to 127.0.0.1.
      {"localhost", AF_INET},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer({"hello\n"}, c.listenFamily);
    Connected connection(dialTcp(c.host, peer.port()));
    EXPECT_EQ(connection->family(), c.listenFamily) << c.host;
    EXPECT_TRUE(fcntl(connection->descriptor(), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(connection.receiveLine(), "hello");
  }
}

TEST_F(TransportTest, DialFailuresCarryTheSystemAndResolverTexts) {
  int port = refusedPort();
  // "localhost" may stand for an IPv6 and an IPv4 address. When both refuse, the report still has
  // to be the plain system text for a refused connection.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    base::ErrorRecord refused = raised([&] { dialTcp(host, port); });
    EXPECT_EQ(refused.kind, base::kind::OSError);
    EXPECT_EQ(refused.message, std::strerror(ECONNREFUSED)) << host;
  }

  // A label over 63 bytes is refused by the resolver itself, so no query
  // leaves the machine.
  std::string unresolvable = std::string(64, 'x') + ".invalid";
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  // The resolver is asked directly first, because its code for such a name can differ between
  // systems. Clearing errno beforehand makes sure that a value found afterwards comes from this
  // call. The expected message is then built from these two answers.
  errno = 0;
  int code = getaddrinfo(unresolvable.c_str(), "80", &hints, &found);
  int error = errno;
  ASSERT_NE(code, 0);
  std::string expected =
      code == EAI_SYSTEM && error != 0 ? std::string(std::strerror(error)) + "\n" : "";
  expected += base::messageOf(failure::resolverError, gai_strerror(code));
  base::ErrorRecord unresolved = raised([&] { dialTcp(unresolvable, 80); });
  EXPECT_EQ(unresolved.kind, base::kind::OSError);
  EXPECT_EQ(unresolved.message, expected);
}

// errno means something only after EAI_SYSTEM: after another code it is
// whatever an earlier call left there, and must not lead the message.
TEST_F(TransportTest, ResolverFailuresLeadWithTheSystemTextOnlyForASystemFailure) {
  struct Case {
    int code;
    int error;
    std::string systemText;
  } cases[] = {
      {EAI_NONAME, ENOENT, ""},
      {EAI_AGAIN, EINTR, ""},
      {EAI_SYSTEM, EMFILE, std::string(std::strerror(EMFILE)) + "\n"},
      {EAI_SYSTEM, 0, ""},
  };
  for (const Case& c : cases) {
    ScriptedSocketIo io;
    io.resolverFailure = {c.code, c.error};
    base::ErrorRecord error = raised([&] { dialTcp("srv.test", 80, {.socket = io}); });
    EXPECT_EQ(error.kind, base::kind::OSError) << c.code;
    EXPECT_EQ(error.message,
              c.systemText + base::messageOf(failure::resolverError, gai_strerror(c.code)))
        << c.code;
  }
  // The resolver's own allocation failing says nothing about the name.
  for (int code : {EAI_MEMORY, EAI_NONAME, EAI_SYSTEM}) {
    ScriptedSocketIo io;
    // errno is ENOMEM for each code, and that is enough for std::bad_alloc even with EAI_NONAME,
    // which gave an ordinary resolver report above when errno was ENOENT.
    io.resolverFailure = {code, ENOMEM};
    EXPECT_THROW(dialTcp("srv.test", 80, {.socket = io}), std::bad_alloc) << code;
  }
}

// Every address of one family gets a socket of its own, and the refused
// ones are closed on the way.
TEST_F(TransportTest, DialWalksPastRefusedAddressesOfOneFamily) {
  int refused = refusedPort();
  // Counted after refusedPort has finished and before any dial. The peer of the second half is
  // started after the comparison, so its descriptors do not disturb it.
  int before = openDescriptorCount();
  ScriptedSocketIo allRefuse;
  allRefuse.loopbackPorts = {refused, refused, refused};
  base::ErrorRecord error = raised([&] { dialTcp("srv.test", 80, {.socket = allRefuse}); });
  EXPECT_EQ(error.message, std::strerror(ECONNREFUSED));
  EXPECT_EQ(openDescriptorCount(), before);

  ScriptedPeer peer({"hello\n"});
  ScriptedSocketIo lastAccepts;
  // Two refusals come before the port that accepts. The scripted resolver ignores the service it
  // is given, so the 80 in the dial has no bearing on where the connection goes.
  lastAccepts.loopbackPorts = {refused, refused, peer.port()};
  Connected connection(dialTcp("srv.test", 80, {.socket = lastAccepts}));
  EXPECT_EQ(connection->family(), AF_INET);
  EXPECT_EQ(connection.receiveLine(), "hello");
}

// The lines from the one starting with signature to the first closing brace
// at the start of a line, as numbered in the source file.
std::pair<int, int> linesOf(const std::filesystem::path& file, std::string_view signature) {
  std::ifstream source(file);
  std::string text;
  int first = 0;
  for (int number = 1; std::getline(source, text); ++number) {
    if (first == 0 && text.starts_with(signature)) first = number;
    if (first != 0 && text == "}") return {first, number};
  }
  return {0, 0};
}

TEST_F(TransportTest, DialFailureTracePointsIntoDialTcp) {
  // Three steps up from this file lead through tests/fetch and tests to the root of the tree,
  // where fetch/transport.cpp is looked up. The sources must therefore be present when the test
  // runs, and if __FILE__ is a relative path, the working directory matters as well. The check on
  // first catches a failed lookup.
  const std::filesystem::path source =
      std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "fetch" /
      "transport.cpp";
  auto [first, last] = linesOf(source, "std::unique_ptr<TransportConnection> dialTcp(");
  ASSERT_GT(first, 0) << source;
  int port = refusedPort();
  // One host fails at the connection and the other in the resolver, so two different places in
  // dialTcp have to record their own line.
  for (const std::string& host : {std::string("127.0.0.1"), std::string(64, 'x') + ".invalid"}) {
    base::ErrorRecord error = raised([&] { dialTcp(host, port); });
    ASSERT_FALSE(error.trace.empty());
    // The last trace entry is the innermost routine. Its line must lie strictly between the
    // signature and the closing brace.
    const base::TraceEntry& top = error.trace.back();
    EXPECT_STREQ(top.routine, "dialTcp");
    EXPECT_GT(top.line, first) << host;
    EXPECT_LT(top.line, last) << host;
  }
}

// Adds what the TLS tests share. GoogleTest makes a new fixture object for each test, so the
// shared objects are static and are made once for the suite.
class TlsTransportTest : public TransportTest {
 protected:
  static void SetUpTestSuite() {
    // The library has to be loaded before it can be initialised, and both must be done before the
    // context is made.
    loadTlsLibrary();
    initTlsLibrary();
    ca_ = new TestCa();
    stranger_ = new TestCa("Stranger CA");
    // The context is given the certificate of ca_ alone, so servers with certificates from
    // stranger_ fail verification. release() leaves the context to be deleted in
    // TearDownTestSuite.
    context_ = makeTlsContext({ca_->certificate()}).release();
  }
  static void TearDownTestSuite() {
    delete context_;
    delete stranger_;
    delete ca_;
  }

  // Runs the handshake as localhost and reads the server's greeting.
  static void startAsLocalhost(Connected& connection) {
    // Reading the greeting here means that the next read of the caller starts at whatever the
    // server sends after it. Tests that want the greeting as their data call startTls themselves.
    connection->startTls(context_, "localhost");
    EXPECT_EQ(connection.receiveLine(), "sni=localhost");
  }

  static TestCa* ca_;
  static TestCa* stranger_;
  static TlsContext* context_;
};

TestCa* TlsTransportTest::ca_ = nullptr;
TestCa* TlsTransportTest::stranger_ = nullptr;
TlsContext* TlsTransportTest::context_ = nullptr;

// A host name is sent to the server in the handshake, while an IP address is not, which the
// server's greeting shows as "sni=-". The same host is also checked against the certificate, so
// each row's certificate has to fit it.
TEST_F(TlsTransportTest, HandshakeSendsTheNameOnlyForHostNames) {
  struct Case {
    std::string commonName;
    std::string altNames;
    std::string host;
    std::string greeting;
  } cases[] = {
      {"localhost", "DNS:localhost", "localhost", "sni=localhost"},
      {"127.0.0.1", "IP:127.0.0.1", "127.0.0.1", "sni=-"},
      // Without a DNS name the subject's name counts.
      {"localhost", "IP:127.0.0.9", "localhost", "sni=localhost"},
  };
  for (const Case& c : cases) {
    IssuedCertificate issued = ca_->issue(c.commonName, c.altNames);
    TlsTestServer server(issued.certificate, issued.key);
    Connected connection(dialTcp(c.host, server.port()));
    connection->startTls(context_, c.host);
    EXPECT_TRUE(connection->tls());
    EXPECT_EQ(connection.receiveLine(), c.greeting);
    connection->sendAll("ping\r\n");
    EXPECT_EQ(connection.receiveLine(), "ping");
    connection->close();
    // Closing a second time must not raise.
    connection->close();
  }
}

// Each certificate comes from the trusted authority, so its chain verifies and it is the check of
// the name that fails. A DNS entry does not cover an address, even if the name would resolve to
// it, and an IP entry has to be the very address dialled.
TEST_F(TlsTransportTest, ServerIdentityMustMatchTheHost) {
  struct Case {
    std::string commonName;
    std::string altNames;
    std::string host;
  } cases[] = {
      {"other.test", "DNS:other.test", "localhost"},
      {"other.test", "DNS:localhost", "127.0.0.1"},
      {"other.test", "IP:127.0.0.2", "127.0.0.1"},
      // A DNS name overrules the subject's name, as every common client checks.
      {"localhost", "DNS:other.example", "localhost"},
  };
  for (const Case& c : cases) {
    IssuedCertificate issued = ca_->issue(c.commonName, c.altNames);
    TlsTestServer server(issued.certificate, issued.key);
    Connected connection(dialTcp(c.host, server.port()));
    base::ErrorRecord error = raised([&] { connection->startTls(context_, c.host); });
    EXPECT_EQ(error.kind, failure::certificateMismatch.kind);
    EXPECT_EQ(error.message, base::messageOf(failure::certificateMismatch)) << c.altNames;
  }
}

TEST_F(TlsTransportTest, UntrustedCertificateFailsTheHandshakeWithTheLibraryText) {
  // The name fits the host, so what is left to fail is the issuer, which the client's context does
  // not know.
  IssuedCertificate issued = stranger_->issue("localhost", "DNS:localhost");
  TlsTestServer server(issued.certificate, issued.key);
  Connected connection(dialTcp("localhost", server.port()));
  base::ErrorRecord error = raised([&] { connection->startTls(context_, "localhost"); });
  EXPECT_EQ(error.kind, "SslError");
  // Just this part of the text is compared, because the library puts its own details around it.
  EXPECT_NE(error.message.find("certificate verify failed"), std::string::npos) << error.message;
  connection->close();
}

// How the peer ends decides the kind of report. An orderly end or an answer that is not TLS is the
// library's failure, with the library's text. A reset is the system's, and its message leads with
// the text for ECONNRESET.
TEST_F(TlsTransportTest, HandshakeWithAPeerThatSpeaksNoTlsFails) {
  using Ending = ScriptedPeer::Ending;
  struct Case {
    std::vector<std::string> pieces;
    Ending ending;
    std::string kind;
    std::string message;  // empty: the library's own text
  } cases[] = {
      {{}, Ending::orderly, "SslError", ""},
      {{"HTTP/1.1 400 Bad Request\r\n\r\n"}, Ending::orderly, "SslError", ""},
      {{},
       Ending::reset,
       "OSError",
       std::string(std::strerror(ECONNRESET)) + "\n" + base::messageOf(failure::bioError)},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer(c.pieces, AF_INET, c.ending);
    Connected connection(dialTcp("127.0.0.1", peer.port()));
    base::ErrorRecord error = raised([&] { connection->startTls(context_, "localhost"); });
    EXPECT_EQ(error.kind, c.kind);
    if (c.message.empty()) {
      // rfind with position 0 can match at the very start and nowhere else, so a result of 0 means
      // that the text begins with "error:".
      EXPECT_EQ(error.message.rfind("error:", 0), 0u) << error.message;
    } else {
      EXPECT_EQ(error.message, c.message);
    }
    connection->close();
  }
}

TEST_F(TlsTransportTest, PeerResetMidSessionReadsAsClosed) {
  IssuedCertificate issued = ca_->issue("localhost", "DNS:localhost");
  // A line read and a byte read are tried on separate connections, since each has to be the first
  // read to meet the reset.
  for (bool lineRead : {true, false}) {
    TlsTestServer server(issued.certificate, issued.key, "greet-then-reset");
    Connected connection(dialTcp("localhost", server.port()));
    connection->startTls(context_, "localhost");
    EXPECT_EQ(connection.receiveLine(), "sni=localhost");
    connection->sendAll("GET / HTTP/1.1\r\n\r\n");
    std::string out;
    if (lineRead) {
      EXPECT_EQ(connection.receiveLine(), "");
    } else {
      EXPECT_EQ(connection.receiveBytes(out, 10), 0u);
    }
    connection->close();
  }
}

TEST_F(TlsTransportTest, OnlyTheCloseNotificationEndsABodyReadToTheEnd) {
  IssuedCertificate issued = ca_->issue("localhost", "DNS:localhost");
  for (bool notified : {true, false}) {
    // Closed without the notification is how a cut on the path looks.
    TlsTestServer server(issued.certificate, issued.key,
                         notified ? "greet-then-notify" : "greet-then-close");
    Connected connection(dialTcp("localhost", server.port()));
    connection->startTls(context_, "localhost");
    if (notified) {
      // The greeting was not read after the handshake, so it is the whole body here and comes back
      // with its line feed.
      EXPECT_EQ(connection.receiveToEnd(), "sni=localhost\n");
      continue;
    }
    base::ErrorRecord error = raised([&] { connection.receiveToEnd(); });
    EXPECT_EQ(error.kind, base::kind::SslError);
    // This wording comes from libraries that report the missing notification as an error of their
    // own. How older ones put it is a row in the table of failures below.
    EXPECT_NE(error.message.find("unexpected eof while reading"), std::string::npos)
        << error.message;
  }
}

// The session's socket calls are the connection's SocketIo too, so the same
// page also comes through reads cut to a few bytes and interrupted in between.
TEST_F(TlsTransportTest, ByteReadsCrossRecordsAndRefills) {
  IssuedCertificate issued = ca_->issue("localhost", "DNS:localhost");
  TlsTestServer server(issued.certificate, issued.key);
  constexpr std::size_t kPiece = 61;
  for (bool interrupted : {false, true}) {
    ScriptedSocketIo io;
    Connected connection(dialTcp("localhost", server.port(), {.socket = io}));
    startAsLocalhost(connection);
    std::string page = numberedBytes(50'000);
    connection->sendAll(page);
    constexpr std::size_t kPairs = 5'000;  // more than the page's reads
    // The script is loaded after the handshake and the send, so all its steps are left for reading
    // the page. The 5,000 pairs allow up to 305,000 bytes, well over the 50,000 of the page plus
    // what TLS adds.
    if (interrupted) {
      for (std::size_t i = 0; i < kPairs; ++i) {
        io.receives.push_back({-1, EINTR});
        io.receives.push_back({kPiece});
      }
    }
    std::string out;
    EXPECT_EQ(connection.receiveBytes(out, page.size()), page.size()) << interrupted;
    EXPECT_TRUE(out == page) << interrupted;
    if (interrupted) {
      // The difference is the number of steps used. A successful step brings at most 61 bytes, so
      // 50,000 bytes need at least 820 of them, more than the 819 that the integer division gives.
      // The check shows that the page really came through the scripted receives.
      EXPECT_GT(2 * kPairs - io.receives.size(), page.size() / kPiece);
    }
    connection->close();
  }
}

TEST_F(TlsTransportTest, SendInterruptedUnderTlsDeliversEveryByteOnce) {
  IssuedCertificate issued = ca_->issue("localhost", "DNS:localhost");
  TlsTestServer server(issued.certificate, issued.key);
  ScriptedSocketIo io;
  Connected connection(dialTcp("localhost", server.port(), {.socket = io}));
  startAsLocalhost(connection);
  // Records go out in pieces, and an interruption can fall inside one.
  for (int i = 0; i < 40; ++i) io.sends.insert(io.sends.end(), {{700}, {-1, EINTR}, {300}});
  std::string request = numberedBytes(20'000);
  connection->sendAll(request);
  // The division gives 28. Since no scripted call sends more than 700 bytes, the request alone
  // takes at least 29 calls. The handshake's sends are in the count as well.
  EXPECT_GT(io.sendCalls, 20'000 / 700);
  connection->sendAll("\n");
  std::string out;
  // The request and the line feed are read back as one run of 20,001 bytes, so a piece sent twice
  // or left out would show as a difference.
  EXPECT_EQ(connection.receiveBytes(out, request.size() + 1), request.size() + 1);
  EXPECT_TRUE(out == request + "\n");
  connection->close();
}

// A reset in the middle of a body read to the end fails it, whether the peer
// sent it or a test injected it; in the middle of a line it reads as closed.
TEST_F(TlsTransportTest, ResetUnderTlsFailsOnlyABodyReadToTheEnd) {
  IssuedCertificate issued = ca_->issue("localhost", "DNS:localhost");
  const std::string resetText =
      std::string(std::strerror(ECONNRESET)) + "\n" + base::messageOf(failure::bioError);
  for (bool injected : {true, false}) {
    for (bool toTheEnd : {true, false}) {
      // Injected, the reset takes the place of the close notification.
      TlsTestServer server(issued.certificate, issued.key,
                           injected ? "greet-then-notify" : "greet-then-reset");
      ScriptedSocketIo io;
      Connected connection(dialTcp("localhost", server.port(), {.socket = io}));
      connection->startTls(context_, "localhost");
      std::string out;
      // Takes four bytes of "sni=localhost\n" and leaves the rest of the greeting unread, so the
      // reset falls behind data that is still to be handed over.
      EXPECT_EQ(connection.receiveBytes(out, 4), 4u);
      EXPECT_EQ(out, "sni=");
      if (injected) {
        // Set only now, so that the handshake and the first read use the real socket and the next
        // receive is the one that fails.
        io.receives = {{-1, ECONNRESET}};
      } else {
        connection->sendAll("x");
      }
      if (toTheEnd) {
        base::ErrorRecord error = raised([&] { connection.receiveToEnd(); });
        EXPECT_EQ(error.kind, base::kind::OSError) << injected;
        EXPECT_EQ(error.message, resetText) << injected;
      } else {
        // The rest of the line is still delivered and the reset shows up at the next read, as an
        // end. The read to the end above meets the same bytes and the same reset, but raises.
        EXPECT_EQ(connection.receiveLine(), "localhost") << injected;
        EXPECT_EQ(connection.receiveLine(), "") << injected;
      }
      // Shows that the injected reset was really used. Without injection the list was empty from
      // the start.
      EXPECT_TRUE(io.receives.empty());
      connection->close();
    }
  }
}

// A TLS 1.3 server that requires a client certificate refuses the client
// after the client's side of the handshake has finished: its alert fails the
// next read, whichever read it is. The socket's end without the close
// notification still ends a line read.
TEST_F(TlsTransportTest, AnAlertFailsAReadWhereTheSocketsEndDoesNot) {
  IssuedCertificate issued = ca_->issue("localhost", "DNS:localhost");
  for (bool toTheEnd : {false, true}) {
    TlsTestServer server(issued.certificate, issued.key, "require-client-certificate");
    Connected connection(dialTcp("localhost", server.port()));
    connection->startTls(context_, "localhost");
    connection->sendAll("GET / HTTP/1.1\r\n\r\n");
    base::ErrorRecord error = raised([&] {
      if (toTheEnd) {
        connection.receiveToEnd();
      } else {
        connection.receiveLine();
      }
    });
    EXPECT_EQ(error.kind, base::kind::SslError) << toTheEnd;
    EXPECT_NE(error.message.find("tlsv13 alert certificate required"), std::string::npos)
        << error.message;
    // Needed before the lines below: with fewer than two entries, size() - 2 would wrap around or
    // reach outside the trace.
    ASSERT_GE(error.trace.size(), 2u);
    // Trace entries run from the outer to the inner routine, so the reporting routine comes just
    // before the one that fetched the library's text.
    EXPECT_STREQ(error.trace[error.trace.size() - 2].routine, "reportTransportFailure");
    EXPECT_STREQ(error.trace.back().routine, "tlsErrorText");
  }
  TlsTestServer closing(issued.certificate, issued.key, "greet-then-close");
  Connected connection(dialTcp("localhost", closing.port()));
  startAsLocalhost(connection);
  EXPECT_EQ(connection.receiveLine(), "");
}

// One row per failure the transport reports: what the socket, the library
// and the signal mask answer (each left to the real call unless the row
// says), the calls made, and the report the last one must raise.
TEST_F(TlsTransportTest, EachFailureOfTheCallsUnderneathGivesItsReport) {
  using Step = ScriptedSocketIo::Step;
  using Fault = ScriptedSignalMask::Fault;
  enum class Peer { plain, plainSendingCloseNotify, tls, tlsClosingAtOnce };
  enum class Call { handshake, line, toEnd, send, close };
  // The defaults let a row name just what differs from a normal exchange. Designated initialisers
  // have to follow the order of the members, so moving a member means reordering the rows that use
  // it.
  struct Case {
    const char* name;
    Peer peer;
    std::vector<Call> calls;  // all but the last end quietly
    // Socket calls after the handshake (from the start without one).
    std::vector<Step> receives = {};
    std::vector<Step> sends = {};
    std::optional<int> failureClass = {};
    // Unset and 0 differ: unset asks the real library, while 0 states that its queue is empty.
    std::optional<unsigned long> newestError = {};
    bool noPeerCertificateCall = false;
    bool noPeerCertificate = false;
    Fault signalFault = Fault::none;
    bool foreignAddressOnly = false;
    base::Failure failure = failure::systemError;
    int error = 0;  // whose system text leads the message
    std::string detail = {};
  };
  // A TLS close notification as a record of its own, before any handshake.
  const std::string closeNotify("\x15\x03\x03\x00\x02\x01\x00", 7);
  // An arbitrary code for these rows. What counts is that the scripted library prints it as
  // a000126, the detail they expect.
  constexpr unsigned long kQueued = 0xA000126;
  // Some rows work as pairs. EAGAIN alone gives notEnoughData, but with another class forced on it
  // the report follows the class. EIO under TLS gives bioError with the system's text when nothing
  // is queued, and tlsIoError with the library's text when an error is. The send without an error
  // number follows a receive that failed with ECONNRESET, so that an error left over from the
  // earlier call would be noticed.
  const Case cases[] = {
      {.name = "no address of a family TCP uses",
       .peer = Peer::tls,
       .calls = {},
       .foreignAddressOnly = true,
       .failure = failure::unresolvedAddress,
       .detail = "localhost"},
      {.name = "a send without an error number after a receive with one",
       .peer = Peer::plain,
       .calls = {Call::line, Call::send},
       .receives = {{-1, ECONNRESET}},
       .sends = {{-1, 0}},
       .failure = failure::noErrorCode},
      {.name = "a handshake answered by the close notification",
       .peer = Peer::plainSendingCloseNotify,
       .calls = {Call::handshake},
       .failure = failure::closedPrematurely},
      {.name = "a library without a peer certificate function",
       .peer = Peer::tls,
       .calls = {Call::handshake},
       .noPeerCertificateCall = true,
       .failure = failure::importFailed},
      {.name = "a server without a certificate",
       .peer = Peer::tls,
       .calls = {Call::handshake},
       .noPeerCertificate = true,
       .failure = failure::noCertificate},
      {.name = "a read that would block",
       .peer = Peer::tls,
       .calls = {Call::handshake, Call::line},
       .receives = {{-1, EAGAIN}},
       .failure = failure::notEnoughData},
      {.name = "a read that waits for a certificate lookup",
       .peer = Peer::tls,
       .calls = {Call::handshake, Call::line},
       .receives = {{-1, EAGAIN}},
       .failureClass = SSL_ERROR_WANT_X509_LOOKUP,
       .failure = failure::x509Lookup},
      {.name = "a class of failure the client never asks for",
       .peer = Peer::tls,
       .calls = {Call::handshake, Call::line},
       .receives = {{-1, EAGAIN}},
       .failureClass = SSL_ERROR_WANT_ASYNC,
       .failure = failure::unknownTlsError},
      {.name = "the library's own failure in a read",
       .peer = Peer::tls,
       .calls = {Call::handshake, Call::line},
       .receives = {{-1, EIO}},
       .failureClass = SSL_ERROR_SSL,
       .newestError = kQueued,
       .failure = failure::tlsError,
       .detail = "library text for a000126"},
      {.name = "a socket failure under TLS",
       .peer = Peer::tls,
       .calls = {Call::handshake, Call::line},
       .receives = {{-1, EIO}},
       .failure = failure::bioError,
       .error = EIO},
      {.name = "a socket failure under TLS with the library's error queued",
       .peer = Peer::tls,
       .calls = {Call::handshake, Call::line},
       .receives = {{-1, EIO}},
       .newestError = kQueued,
       .failure = failure::tlsIoError,
       .detail = "library text for a000126"},
      {.name = "the socket's end without the notification, as older libraries say it",
       .peer = Peer::tlsClosingAtOnce,
       .calls = {Call::handshake, Call::toEnd},
       .failureClass = SSL_ERROR_SYSCALL,
       .newestError = 0,
       .failure = failure::eofViolatesProtocol},
      {.name = "SIGPIPE cannot join the set",
       .peer = Peer::tls,
       .calls = {Call::handshake, Call::close},
       .signalFault = Fault::add,
       .failure = failure::addPipeToSet,
       .error = EINVAL},
      {.name = "SIGPIPE cannot be blocked",
       .peer = Peer::tls,
       .calls = {Call::handshake, Call::close},
       .signalFault = Fault::block,
       .failure = failure::blockPipe,
       .error = EINVAL},
      {.name = "the pending SIGPIPE cannot be taken",
       .peer = Peer::tls,
       .calls = {Call::handshake, Call::close},
       .sends = {{-1, EPIPE}},
       .signalFault = Fault::wait,
       .failure = failure::selectPipe,
       .error = EINVAL},
      {.name = "SIGPIPE cannot be unblocked",
       .peer = Peer::tls,
       .calls = {Call::handshake, Call::close},
       .signalFault = Fault::unblock,
       .failure = failure::unblockPipe,
       .error = EINVAL},
  };
  IssuedCertificate issued = ca_->issue("localhost", "DNS:localhost");
  TlsTestServer server(issued.certificate, issued.key);
  TlsTestServer closingServer(issued.certificate, issued.key, "greet-then-close");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled just for the rows with a plain peer. It is declared out here so that it outlives the
    // connection made further down.
    std::optional<ScriptedPeer> plainPeer;
    int port = server.port();
    if (c.peer == Peer::plain || c.peer == Peer::plainSendingCloseNotify) {
      plainPeer.emplace(c.peer == Peer::plain ? std::vector<std::string>{"unread\n"}
                                              : std::vector<std::string>{closeNotify});
      port = plainPeer->port();
    } else if (c.peer == Peer::tlsClosingAtOnce) {
      port = closingServer.port();
    }
    ScriptedSocketIo io;
    io.foreignAddressOnly = c.foreignAddressOnly;
    ScriptedTlsCalls library;
    // The answers of the library and the signal mask are in place from the dial on, unlike the
    // socket's steps. Rows that list a later call expect their handshake to pass all the same.
    library.failureClass = c.failureClass;
    library.newestError = c.newestError;
    library.noPeerCertificateCall = c.noPeerCertificateCall;
    library.noPeerCertificate = c.noPeerCertificate;
    ScriptedSignalMask signals;
    signals.fault = c.signalFault;
    // Loads the row's socket steps. Done before a handshake, this would let the handshake use up
    // steps that are meant for the calls after it.
    auto playScript = [&] {
      io.receives = c.receives;
      io.sends = c.sends;
    };
    auto call = [&](Connected& connection, Call which) {
      std::string out;
      switch (which) {
        case Call::handshake:
          connection->startTls(context_, "localhost");
          playScript();
          break;
        case Call::line:
          connection.receiveLine();
          break;
        case Call::toEnd:
          connection.receiveToEnd();
          break;
        case Call::send:
          connection->sendAll("request\r\n\r\n");
          break;
        case Call::close:
          connection->close();
          break;
      }
    };
    // The connection lives inside this call and is destroyed when the expected exception leaves
    // it. The scripted objects it was given are declared outside and are still alive then.
    base::ErrorRecord error = raised([&] {
      Connected connection(
          dialTcp("localhost", port, {.socket = io, .tls = library, .signals = signals}));
      // Without a handshake to wait for, the steps are loaded right after the dial. The test for
      // an empty list comes first because front() must not be called on one.
      if (c.calls.empty() || c.calls.front() != Call::handshake) playScript();
      for (Call which : c.calls) call(connection, which);
    });
    EXPECT_EQ(error.kind, c.failure.kind);
    // With an error number the message has two parts: for EIO, the system's text and a line feed,
    // then the failure's own text with its detail filled in.
    std::string leading = c.error != 0 ? std::string(std::strerror(c.error)) + "\n" : "";
    EXPECT_EQ(error.message, leading + base::messageOf(c.failure, c.detail));
  }
}

TEST_F(TlsTransportTest, ClosingAfterThePeerHasGoneSurvivesTheBrokenPipe) {
  IssuedCertificate issued = ca_->issue("localhost", "DNS:localhost");
  TlsTestServer server(issued.certificate, issued.key, "greet-then-close");
  Connected connection(dialTcp("localhost", server.port()));
  startAsLocalhost(connection);
  // The peer has closed; this write draws its reset.
  connection->sendAll("late\n");
  // Gives the reset time to arrive, so that the close below writes to a connection that is already
  // broken.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // With the default action a stray SIGPIPE would end this test process.
  signal(SIGPIPE, SIG_DFL);
  connection->close();
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE that was blocked and left pending would not end the process here, so surviving the
  // close is not enough and the pending set is checked as well.
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  // Ignored again before the connection and the server are destroyed at the end of the test.
  signal(SIGPIPE, SIG_IGN);
}

TEST_F(TlsTransportTest, ConnectionsDoNotLeakDescriptors) {
  IssuedCertificate good = ca_->issue("localhost", "DNS:localhost");
  IssuedCertificate untrusted = stranger_->issue("localhost", "DNS:localhost");
  TlsTestServer server(good.certificate, good.key);
  TlsTestServer strangerServer(untrusted.certificate, untrusted.key);
  int port = refusedPort();
  Backlog backlog;
  // Taken once the servers, the backlog and the refused port are set up, so the difference at the
  // end comes from the connections made in the loops.
  int before = openDescriptorCount();
  for (int i = 0; i < 200; ++i) {
    // A connection that is not accepted has no descriptor on the listening side, so each of these
    // adds just the client's own. Every second one is closed by hand and the others are left to
    // the destructor, and both ways have to give the descriptor back.
    Connected connection(dialTcp("127.0.0.1", backlog.port()));
    if (i % 2 == 0) connection->close();
  }
  for (int i = 0; i < 50; ++i) raised([&] { dialTcp("localhost", port); });
  for (int i = 0; i < 20; ++i) {
    Connected connection(dialTcp("localhost", server.port()));
    connection->startTls(context_, "localhost");
    EXPECT_EQ(connection.receiveLine(), "sni=localhost");
    if (i % 2 == 0) connection->close();
    auto refused = dialTcp("localhost", strangerServer.port());
    // The handshake fails on the untrusted certificate and the error record is dropped. The
    // connection is not closed by hand, so its destructor has to clean up after a handshake that
    // did not finish.
    raised([&] { refused->startTls(context_, "localhost"); });
  }
  EXPECT_EQ(openDescriptorCount(), before);
}

}  // namespace
}  // namespace fetch
