// The program: asks for a URL, fetches and parses the page, applies the
// built-in descriptor and prints the trace and the result (main.cpp).
#include <optional>

#include "app/flow.h"

int main() {
  app::FlowObserver none;
  app::runProgram(std::nullopt, none);
  return 0;
}
