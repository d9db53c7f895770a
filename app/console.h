// The console primitives: every line of standard output goes through
// printLine, and the URL is read with readInputLine.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace app {

// Writes the pieces, a line feed and a flush as one locked line. Write errors
// are ignored: a closed standard output must not end the run.
void printLine(std::initializer_list<std::string_view> pieces);

// One line of the input descriptor, without its LF (and a CR right before it).
// Raises EOFError at end of input before any byte, IOError on a read error.
std::string readInputLine(int fd);

}  // namespace app
