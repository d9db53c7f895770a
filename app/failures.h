// The failures the application raises itself, with their kinds and texts.
#pragma once

#include "base/error.h"

namespace app::failure {

// The input ended before the URL line.
inline constexpr base::Failure endOfInput{base::kind::EOFError, "EOF reached"};
// Reading the URL line failed: the error number and the system's text for it.
inline constexpr base::Failure readError{base::kind::IOError, "errno: $1 `$2`"};

}  // namespace app::failure
