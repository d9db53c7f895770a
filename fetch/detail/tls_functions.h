// The TLS library's functions as bound at run time, for the TLS set-up and the
// transport. Internal to fetch/: only its sources include this, and tests go
// through TlsContextCalls instead. It pulls in the library's headers, which
// are used for types and constants only (nothing links to the library).
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "../tls_library.h"

namespace fetch {

// Each pointer has the type of the installed header's declaration, so every
// call through it is checked like a direct call.
struct TlsFunctions {
  // Required: bound at start-up, in this order.
  decltype(&::ERR_peek_last_error) ERR_peek_last_error = nullptr;
  decltype(&::ERR_error_string) ERR_error_string = nullptr;
  decltype(&::SSL_CTX_new) SSL_CTX_new = nullptr;
  decltype(&::SSL_CTX_set_cipher_list) SSL_CTX_set_cipher_list = nullptr;
  decltype(&::SSL_CTX_ctrl) SSL_CTX_ctrl = nullptr;
  decltype(&::SSL_CTX_set_verify) SSL_CTX_set_verify = nullptr;
  decltype(&::SSL_CTX_use_certificate_chain_file) SSL_CTX_use_certificate_chain_file = nullptr;
  decltype(&::SSL_CTX_use_PrivateKey_file) SSL_CTX_use_PrivateKey_file = nullptr;
  decltype(&::SSL_CTX_check_private_key) SSL_CTX_check_private_key = nullptr;
  decltype(&::SSL_CTX_load_verify_locations) SSL_CTX_load_verify_locations = nullptr;
  decltype(&::ERR_clear_error) ERR_clear_error = nullptr;
  decltype(&::SSL_shutdown) SSL_shutdown = nullptr;
  decltype(&::SSL_get_error) SSL_get_error = nullptr;
  decltype(&::SSL_free) SSL_free = nullptr;
  decltype(&::SSL_new) SSL_new = nullptr;
  decltype(&::SSL_set_fd) SSL_set_fd = nullptr;
  decltype(&::SSL_ctrl) SSL_ctrl = nullptr;
  decltype(&::SSL_connect) SSL_connect = nullptr;
  decltype(&::X509_check_host) X509_check_host = nullptr;
  decltype(&::X509_free) X509_free = nullptr;
  decltype(&::SSL_accept) SSL_accept = nullptr;
  decltype(&::SSL_write) SSL_write = nullptr;
  decltype(&::SSL_pending) SSL_pending = nullptr;
  decltype(&::SSL_read) SSL_read = nullptr;
};

// The bound functions; filled by loadTlsLibrary.
const TlsFunctions& tlsFunctions();

// Before the library calls whose failures raiseTlsError then tells: clears
// errno and the note that an allocation of the library failed, so that only
// these calls' failed allocations make them out of memory.
void beginTlsCall();
// Throws std::bad_alloc when an allocation of the library failed since
// beginTlsCall, whatever the calls returned: the library goes on without
// what it was for (a lock, a certificate's key) and fails later for a reason
// that is not the real one.
void endIfTlsRanOutOfMemory();

// Optional functions, looked up on first use. Null when the library has
// neither choice; lookups that the caller cannot do without raise instead.
using InInitFunction = decltype(&::SSL_in_init);
using StateFunction = int (*)(const SSL*);  // pre-1.1 libraries only
using CheckIpFunction = decltype(&::X509_check_ip_asc);

struct HandshakeStateFunctions {
  InInitFunction inInit;  // preferred
  StateFunction state;    // else: unfinished while any of kStateInitBits is set
};
inline constexpr int kStateInitBits = 0x3000;

HandshakeStateFunctions handshakeStateFunctions();
// What an earlier lookup found, without looking: for closing from a destructor.
HandshakeStateFunctions knownHandshakeStateFunctions() noexcept;
// Raises LibraryError when the library cannot check addresses.
CheckIpFunction checkIpFunction();

// What a session needs to do its socket calls through the connection's
// SocketIo instead of the library's socket BIO. All or nothing: without any
// one of them the session keeps the socket BIO.
struct SessionBioFunctions {
  decltype(&::BIO_get_new_index) BIO_get_new_index = nullptr;
  decltype(&::BIO_meth_new) BIO_meth_new = nullptr;
  decltype(&::BIO_meth_set_write) BIO_meth_set_write = nullptr;
  decltype(&::BIO_meth_set_read) BIO_meth_set_read = nullptr;
  decltype(&::BIO_meth_set_ctrl) BIO_meth_set_ctrl = nullptr;
  decltype(&::BIO_new) BIO_new = nullptr;
  decltype(&::BIO_set_data) BIO_set_data = nullptr;
  decltype(&::BIO_get_data) BIO_get_data = nullptr;
  decltype(&::BIO_set_init) BIO_set_init = nullptr;
  decltype(&::BIO_set_flags) BIO_set_flags = nullptr;
  decltype(&::BIO_clear_flags) BIO_clear_flags = nullptr;
  decltype(&::BIO_test_flags) BIO_test_flags = nullptr;
  decltype(&::BIO_sock_should_retry) BIO_sock_should_retry = nullptr;
  decltype(&::SSL_set_bio) SSL_set_bio = nullptr;
  decltype(&::SSL_get_rbio) SSL_get_rbio = nullptr;
};

// Looked up once; null when the library lacks any of them or cannot be
// opened again. Never raises.
const SessionBioFunctions* sessionBioFunctions();

}  // namespace fetch
