// The scraping records, their one text form, and the matcher that applies
// them to a parsed page.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace document {
struct Node;
}

namespace app {

struct Descriptor {
  std::string name;
  std::string html_tag;
  std::string html_context_tag;
  std::string html_context_attrs;
  std::string html_context_key;
  std::string contains_string;
  std::string attrs;
  std::vector<std::string> content;
};

struct Entry {
  std::vector<Descriptor> desc;
};

// The one descriptor built into the program: every href of the a elements
// inside div elements whose class is exactly "css-1d60yla ehesakb4".
Descriptor builtinDescriptor();

std::string quoteText(std::string_view text);
std::string toText(std::int64_t value);
std::string toText(const std::vector<std::string>& list);
std::string toText(const Descriptor& descriptor);
std::string toText(const std::vector<Descriptor>& list);
std::string toText(const Entry& entry);
// The text form of entry, appended to out.
void appendText(std::string& out, const Entry& entry);
// Prints the text form of entry as one console line, rendered in place: on a
// page with many matches it is the longest line of the run.
void printText(const Entry& entry);

// Appends harvested strings to entry's descriptors in place, printing the
// trace, and returns entry moved into the result, which leaves entry empty.
// A failure ends the call with entry holding what was appended before it.
Entry getEntryFromHtml(Entry& entry, const document::Node* node);

}  // namespace app
