// A TLS server on 127.0.0.1 in a child process (Python's ssl module), for
// handshakes against a real peer. Each connection is greeted with the server
// name the client sent ("sni=NAME", or "sni=-" for none); then the server
// echoes what it receives until the client closes ("echo"), closes at once
// without a close notification ("greet-then-close") or with one
// ("greet-then-notify"), or drops the connection with a reset once the client
// has sent something ("greet-then-reset"). Or it speaks only TLS 1.3 and
// requires a client certificate, which refuses every client of this product
// with an alert after the client's side of the handshake has finished
// ("require-client-certificate"). Stopped by its process id.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

extern char** environ;

namespace testing_support {

inline constexpr const char* kTlsServerScript = R"PY(
import os, socket, ssl, struct, sys
parent = os.getppid()
certificate, key, mode = sys.argv[1], sys.argv[2], sys.argv[3]
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(certificate, key)
if mode == "require-client-certificate":
    context.minimum_version = ssl.TLSVersion.TLSv1_3
    context.verify_mode = ssl.CERT_REQUIRED
    context.load_verify_locations(certificate)
seen = [None]
def remember(connection, name, ctx):
    seen[0] = name
context.sni_callback = remember
listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(64)
print(listener.getsockname()[1], flush=True)
listener.settimeout(1.0)
while True:
    try:
        plain, _ = listener.accept()
    except socket.timeout:
        # A test process that died cannot stop us: leave with it.
        if os.getppid() != parent:
            sys.exit(0)
        continue
    plain.settimeout(None)
    seen[0] = None
    try:
        tls = context.wrap_socket(plain, server_side=True)
    except Exception:
        plain.close()
        continue
    try:
        tls.sendall(b"sni=" + (seen[0] or "-").encode() + b"\n")
        if mode == "echo":
            while True:
                data = tls.recv(65536)
                if not data:
                    break
                tls.sendall(data)
        elif mode == "greet-then-notify":
            tls.unwrap()
        elif mode == "greet-then-reset":
            tls.recv(1)
            tls.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except Exception:
        pass
    tls.close()
)PY";

class TlsTestServer {
 public:
  TlsTestServer(const std::string& certificate, const std::string& key,
                const std::string& mode = "echo") {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    std::string program = "python3";
    std::string flag = "-c";
    std::string script = kTlsServerScript;
    std::string certificateArg = certificate;
    std::string keyArg = key;
    std::string modeArg = mode;
    char* argv[] = {program.data(), flag.data(),    script.data(), certificateArg.data(),
                    keyArg.data(),  modeArg.data(), nullptr};
    int spawned = posix_spawnp(&pid_, "python3", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(out[0]);
      throw std::runtime_error("could not start python3");
    }
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line.empty()) {
      stop();
      throw std::runtime_error("the TLS test server did not start");
    }
    port_ = std::stoi(line);
  }
  ~TlsTestServer() { stop(); }
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  int port() const { return port_; }

 private:
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace testing_support
