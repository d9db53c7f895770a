// The fetch subsystem's failures: each entry is the kind the user reads and
// its text. Raise sites name an entry; tests and fuzzers compare against
// base::messageOf(entry, detail) instead of copying the words.
#pragma once

#include "base/error.h"

namespace fetch::failure {

using base::Failure;
namespace kind = base::kind;

// Transport: resolving, connecting, sending and receiving. The OSError
// entries with "Additional info: " follow the system's text for the error
// number and a line feed when there is such a text.
inline constexpr Failure systemError{kind::OSError, ""};  // the detail is the system's text
inline constexpr Failure resolverError{kind::OSError, "Additional info: "};
inline constexpr Failure noErrorCode{kind::OSError,
                                     "Additional info: No valid socket error code available"};
inline constexpr Failure sendGaveUp{kind::OSError, "Additional info: Could not send all data."};
inline constexpr Failure unresolvedAddress{kind::IOError, "Couldn't resolve address: "};
inline constexpr Failure addPipeToSet{kind::OSError,
                                      "Additional info: Couldn't add SIGPIPE to Sigset"};
inline constexpr Failure blockPipe{kind::OSError, "Additional info: Couldn't block SIGPIPE"};
inline constexpr Failure selectPipe{kind::OSError, "Additional info: Couldn't select SIGPIPE"};
inline constexpr Failure unblockPipe{kind::OSError, "Additional info: Couldn't unblock SIGPIPE"};

// TLS sessions and the server's identity.
inline constexpr Failure importFailed{kind::SslError, "SSL import failed"};
inline constexpr Failure noCertificate{kind::SslError, "No SSL certificate found."};
inline constexpr Failure certificateMismatch{kind::SslError, "SSL Certificate check failed."};
inline constexpr Failure notEnoughData{kind::SslError, "Not enough data on socket."};
inline constexpr Failure x509Lookup{kind::SslError, "Function for x509 lookup has been called."};
inline constexpr Failure eofViolatesProtocol{
    kind::OSError,
    "Additional info: IO error has occurred because an EOF was observed that violates the "
    "protocol"};
inline constexpr Failure bioError{kind::OSError,
                                  "Additional info: IO error has occurred in the BIO layer"};
inline constexpr Failure tlsIoError{kind::SslError, "IO error has occurred "};
inline constexpr Failure closedPrematurely{
    kind::SslError, "TLS/SSL connection failed to initiate, socket closed prematurely."};
inline constexpr Failure unknownTlsError{kind::SslError, "Unknown Error"};

// The web client: URLs, numbers and replies.
inline constexpr Failure noScheme{kind::ValueError, "No uri scheme supplied."};
// The detail is the scheme as written.
inline constexpr Failure unsupportedScheme{kind::ValueError, "unsupported uri scheme: "};
inline constexpr Failure noHost{kind::ValueError, "No uri host supplied."};
inline constexpr Failure invalidInteger{kind::ValueError, "invalid integer: "};
inline constexpr Failure integerOutOfRange{kind::ValueError,
                                           "Parsed integer outside of valid range"};
inline constexpr Failure closedBeforeReply{
    kind::ProtocolError, "Connection was closed before full request has been made"};
inline constexpr Failure invalidVersion{kind::ProtocolError, "invalid http version, `$1`"};
inline constexpr Failure unsupportedVersion{kind::ProtocolError, "unsupported http version"};
inline constexpr Failure invalidStatusCode{kind::ProtocolError, "invalid status code"};
inline constexpr Failure invalidHeaders{kind::ProtocolError, "invalid headers"};
inline constexpr Failure tooManyHeaders{kind::ProtocolError, "too many headers"};
inline constexpr Failure unexpectedSwitch{kind::ProtocolError,
                                          "unexpected 101 Switching Protocols"};
inline constexpr Failure disconnectedInBody{kind::ProtocolError,
                                            "Got disconnected while trying to read body."};
// The detail is the expected length, " got: " and the received length.
inline constexpr Failure lengthMismatch{kind::ProtocolError,
                                        "Received length doesn't match expected length. Wanted "};
inline constexpr Failure prematureEnd{kind::ProtocolError,
                                      "Server terminated connection prematurely"};
inline constexpr Failure invalidChunkSize{kind::ProtocolError, "Invalid chunk size: "};
inline constexpr Failure invalidChunkEnding{kind::ProtocolError, "invalid chunk ending"};
inline constexpr Failure locationExpected{kind::ProtocolError, "location header expected"};
inline constexpr Failure httpError{kind::HttpRequestError, ""};  // the detail is the status text
// The detail is the status text of the redirect that was not followed.
inline constexpr Failure tooManyRedirects{kind::HttpRequestError, "too many redirects: "};

// The TLS library set-up: optional functions, the default context and the
// library's own error queue.
inline constexpr Failure sslUnloadable{kind::LibraryError, "Could not load SSL using "};
inline constexpr Failure missingSymbol{kind::LibraryError, "could not find symbol: "};
inline constexpr Failure noProtocolMethod{kind::LibraryError,
                                          "Could not load TLS_method nor SSLv23_method"};
inline constexpr Failure contextRefused{kind::SslError, "Failed to create TLS context"};
inline constexpr Failure noCaCertificates{kind::IOError, "No SSL/TLS CA certificates found."};
inline constexpr Failure noTlsErrorQueued{kind::SslError, "No error reported."};
// The detail is the library's text for its last queued error.
inline constexpr Failure tlsError{kind::SslError, ""};
inline constexpr Failure tlsProtocolsUnsupported{
    kind::SslError,
    "Please upgrade your OpenSSL library, it does not support the necessary protocols. "
    "OpenSSL error is: "};

}  // namespace fetch::failure
