// The failures the page retrieval raises, with their kinds and texts.
#pragma once

#include "base/error.h"

namespace fetch::failure {

// The TLS library set-up: optional functions, the default context and the
// library's own error queue.
inline constexpr base::Failure sslUnloadable{base::kind::LibraryError, "Could not load SSL using "};
inline constexpr base::Failure missingSymbol{base::kind::LibraryError, "could not find symbol: "};
inline constexpr base::Failure noProtocolMethod{base::kind::LibraryError,
                                                "Could not load TLS_method nor SSLv23_method"};
inline constexpr base::Failure contextRefused{base::kind::SslError, "Failed to create TLS context"};
inline constexpr base::Failure noCaCertificates{base::kind::IOError,
                                                "No SSL/TLS CA certificates found."};
inline constexpr base::Failure noTlsErrorQueued{base::kind::SslError, "No error reported."};
// The detail is the library's text for its last queued error.
inline constexpr base::Failure tlsError{base::kind::SslError, ""};
inline constexpr base::Failure tlsProtocolsUnsupported{
    base::kind::SslError,
    "Please upgrade your OpenSSL library, it does not support the necessary protocols. "
    "OpenSSL error is: "};

}  // namespace fetch::failure
