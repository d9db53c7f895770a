// The error a piece of code raises, for tests that check kinds and messages.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "base/error.h"

namespace testing_support {

inline base::ErrorRecord raised(const std::function<void()>& body) {
  try {
    body();
  } catch (const base::ErrorRecord& error) {
    return error;
  }
  ADD_FAILURE() << "nothing was raised";
  return {};
}

}  // namespace testing_support
