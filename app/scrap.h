// The scraping records, their one text form, and the matcher that applies
// them to a parsed page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace document {
struct Node;
}

namespace app {

// The strings a descriptor harvested, in order. Their bytes lie end to end
// in one buffer: a page gives tens of thousands of them, and a string of its
// own for each cost an allocation apiece.
class Harvest {
 public:
  class const_iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    const_iterator(const Harvest* list, std::size_t at) : list_(list), at_(at) {}
    std::string_view operator*() const { return (*list_)[at_]; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++at_;
      return before;
    }
    bool operator==(const const_iterator& other) const { return at_ == other.at_; }

   private:
    const Harvest* list_ = nullptr;
    std::size_t at_ = 0;
  };
  using iterator = const_iterator;
  using value_type = std::string_view;

  Harvest() = default;
  Harvest(std::initializer_list<std::string_view> items) {
    for (std::string_view item : items) push_back(item);
  }
  void push_back(std::string_view item) {
    bytes_.append(item);
    ends_.push_back(bytes_.size());
  }
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](std::size_t at) const {
    const std::size_t start = at == 0 ? 0 : ends_[at - 1];
    return std::string_view(bytes_).substr(start, ends_[at] - start);
  }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }
  // The same strings in the same order lie as the same bytes and ends.
  bool operator==(const Harvest& other) const = default;

 private:
  std::string bytes_;
  std::vector<std::size_t> ends_;  // where each string's bytes end
};

struct Descriptor {
  std::string name;
  std::string html_tag;
  std::string html_context_tag;
  std::string html_context_attrs;
  std::string html_context_key;
  std::string contains_string;
  std::string attrs;
  Harvest content;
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
