// A stand-in for libssl that has every function start-up binds and the few
// that building a context calls first, but neither way to start the library
// nor the TLS 1.3 suites call, so tests can see how a missing optional
// function is reported. Built a second time without the protocol methods.
namespace {
char gContext;
#ifndef SCRAP_STUB_WITHOUT_METHODS
char gMethod;
#endif
}  // namespace

extern "C" {

unsigned long OpenSSL_version_num() {
  return 0x30000000;  // a library that takes TLS 1.3 suites
}
#ifndef SCRAP_STUB_WITHOUT_METHODS
const void* TLS_method() {
  return &gMethod;
}
#endif
void* SSL_CTX_new(const void*) {
  return &gContext;
}
int SSL_CTX_set_cipher_list(void*, const char*) {
  return 1;
}

// Bound at start-up, never called here.
void SSL_CTX_ctrl() {}
void SSL_CTX_set_verify() {}
void SSL_CTX_use_certificate_chain_file() {}
void SSL_CTX_use_PrivateKey_file() {}
void SSL_CTX_check_private_key() {}
void SSL_CTX_load_verify_locations() {}
void SSL_shutdown() {}
void SSL_get_error() {}
void SSL_free() {}
void SSL_new() {}
void SSL_set_fd() {}
void SSL_ctrl() {}
void SSL_connect() {}
void X509_check_host() {}
void X509_free() {}
void SSL_accept() {}
void SSL_write() {}
void SSL_pending() {}
void SSL_read() {}

}  // extern "C"
