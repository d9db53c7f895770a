// The elements of the tags that searches ask for most, kept by the reader in
// the order it made them. A search for one of them in a parsed tree reads its
// list instead of walking every node of the tree: the search for "div" from
// the root visited millions of nodes for a few thousand divs. Tags searched
// for in small subtrees are left to the walk, which is quicker there than a
// search of a long list, and cost the parse nothing. Internal to the document
// library.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace document {

class Arena;

class ElementIndex {
 public:
  // The tags kept, a list each.
  enum List : int { kDivs, kLists };
  // The list of the elements named tag, or kLists when none is kept.
  static int listFor(std::string_view tag) { return tag == "div" ? kDivs : kLists; }

  // For the reader: the element at link is the newest element of its arena.
  // The list grows in the arena, as its other arrays do.
  void add(Arena& arena, int list, std::int32_t link) {
    Links& links = lists_[list];
    if (links.count == links.room) grow(arena, links);
    links.at[links.count++] = link;
  }
  // For the reader, when the page is read: the lists hold every element of
  // their tags, root is the element all others lie below, and no element
  // with children lies more than levels below it.
  void open(const void* root, int levels) {
    if (state_ == State::Building) state_ = State::Answering;
    root_ = root;
    levels_ = levels;
  }
  // Any change to the tree's links: the lists no longer tell its elements.
  void close() { state_ = State::Closed; }

  // Whether the lists answer a search that may enter levels levels below
  // its start: they hold the tree as the reader made it, and the walk would
  // not reach the call-depth limit there (its report comes from the walk).
  bool answers(int levels) const { return state_ == State::Answering && levels_ < levels; }
  const void* root() const { return root_; }
  std::span<const std::int32_t> links(int list) const {
    return {lists_[list].at, lists_[list].count};
  }

 private:
  struct Links {
    std::int32_t* at = nullptr;
    std::uint32_t count = 0;
    std::uint32_t room = 0;
  };
  static void grow(Arena& arena, Links& links);

  // Hand-built trees stay Building and never answer; a parsed one answers
  // until its links change.
  enum class State : std::uint8_t { Building, Answering, Closed };
  Links lists_[kLists];
  const void* root_ = nullptr;
  int levels_ = 0;
  State state_ = State::Building;
};

}  // namespace document
