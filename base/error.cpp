/*
 * Builds error records and throws them as C++ exceptions. Every raising function ends in the raise
 * that takes a kind and a message, which copies the chain of active frames into the trace. The
 * others prepare the text and pass where on, so the recorded location is their caller's.
 */
#include "error.h"

#include <cstring>

#include "call_frame.h"

namespace base {

namespace {

// Frames hold __FILE_NAME__, which has no directories, so a source_location path must lose its own
// before the two are compared.
const char* baseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

}  // namespace

std::string decimal(std::int64_t value) {
  return std::to_string(value);
}

void raise(std::string_view kind, std::string message, std::source_location where) {
  CallFrame* top = topFrame();
  // Only a raise from the top frame's own file may set its line; a helper without a frame would
  // otherwise leave another file's line number there.
  if (top != nullptr && std::strcmp(top->file, baseName(where.file_name())) == 0) {
    top->line = static_cast<int>(where.line());
  }
  ErrorRecord error{std::string(kind), std::move(message), {}};
  // Counting first lets the walk outwards fill the trace from the back: of three frames, the
  // innermost gets index 2. It must happen before the throw, because unwinding unlinks the frames.
  int count = 0;
  for (CallFrame* f = top; f != nullptr; f = f->caller) ++count;
  error.trace.resize(static_cast<std::size_t>(count));
  for (CallFrame* f = top; f != nullptr; f = f->caller) {
    error.trace[static_cast<std::size_t>(--count)] = {f->routine, f->line, f->file};
  }
  throw error;
}

std::string messageOf(const Failure& failure, std::string_view detail) {
  if (failure.text.find("$1") == std::string_view::npos) {
    return std::string(failure.text) + std::string(detail);
  }
  // The braces choose the initializer_list overload; a plain detail would call this function again
  // without end.
  return messageOf(failure, {detail});
}

std::string messageOf(const Failure& failure, std::initializer_list<std::string_view> details) {
  std::string message;
  std::string_view text = failure.text;
  char mark[] = "$1";
  for (std::string_view detail : details) {
    std::size_t at = text.find(mark);
    if (at == std::string_view::npos) break;
    message.append(text.substr(0, at));
    message.append(detail);
    // Only the rest is searched, so marks must stand in rising order, and a "$2" inside a detail
    // is not replaced.
    text.remove_prefix(at + 2);
    ++mark[1];
  }
  message.append(text);
  return message;
}

void raise(const Failure& failure, std::string_view detail, std::source_location where) {
  raise(failure.kind, messageOf(failure, detail), where);
}

void raise(const Failure& failure, std::initializer_list<std::string_view> details,
           std::source_location where) {
  raise(failure.kind, messageOf(failure, details), where);
}

void raiseIndexDefect(std::int64_t index, std::int64_t length, std::source_location where) {
  // Length 0 would otherwise be reported as the range 0 .. -1.
  if (length <= 0) raise(failure::emptyContainer, std::string_view{}, where);
  // The upper bound shown is the last valid index: index 5 with length 3 gives "index 5 not in 0
  // .. 2".
  raise(failure::indexOutside, {decimal(index), decimal(length - 1)}, where);
}

void raiseRangeDefect(std::int64_t value, std::int64_t lowest, std::int64_t highest,
                      std::source_location where) {
  raise(failure::valueOutside, {decimal(value), decimal(lowest), decimal(highest)}, where);
}

void raiseAssertionDefect(std::string_view condition, std::string_view note,
                          std::source_location where) {
  std::string message = std::string(baseName(where.file_name())) + "(" + decimal(where.line()) +
                        ", " + decimal(where.column()) + ") `" + std::string(condition) + "`";
  if (!note.empty()) message += " " + std::string(note);
  raise(kind::AssertionDefect, std::move(message), where);
}

}  // namespace base
