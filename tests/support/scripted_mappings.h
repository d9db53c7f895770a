// A mapping source for the tests of our own allocators: each mapping asked of
// it takes the next answer of a script (grant, refuse, or grant far from every
// mapping so far), and once the script is used up it answers as the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "base/mapping.h"

namespace testing_support {

class ScriptedMappings final : public base::MappingSource {
 public:
  enum class Answer { Grant, Refuse, GrantFar };

  ScriptedMappings() = default;
  explicit ScriptedMappings(const std::vector<Answer>& script)
      : script_(script.begin(), script.end()) {}

  void* map(std::size_t size, void* at) override {
    const Answer answer = next();
    if (answer == Answer::Refuse) return nullptr;
    void* got = answer == Answer::GrantFar && at == nullptr ? mapFar(size) : system().map(size, at);
    if (got != nullptr) note(got);
    return got;
  }
  void* remap(void* mapping, std::size_t size, std::size_t newSize) override {
    if (next() == Answer::Refuse) return nullptr;
    void* moved = system().remap(mapping, size, newSize);
    if (moved != nullptr) note(moved);
    return moved;
  }
  void unmap(void* at, std::size_t size) override { system().unmap(at, size); }

  // Whether every answer of the script was given as written: a far grant
  // that found no free address far away counts as not given.
  bool scriptUsed() const { return script_.empty() && !farMissed_; }

 private:
  // Further than links between nodes reach (8 GiB), with room to spare.
  static constexpr std::uintptr_t kFarAway = std::uintptr_t{64} << 30;

  static base::MappingSource& system() { return base::systemMappings(); }

  Answer next() {
    if (script_.empty()) return Answer::Grant;
    const Answer answer = script_.front();
    script_.pop_front();
    return answer;
  }
  void note(void* at) {
    const auto address = reinterpret_cast<std::uintptr_t>(at);
    if (lowest_ == 0 || address < lowest_) lowest_ = address;
  }
  // Below the lowest mapping so far, where user space rarely has anything.
  void* mapFar(std::size_t size) {
    const std::uintptr_t from = lowest_ != 0 ? lowest_ : reinterpret_cast<std::uintptr_t>(this);
    for (std::uintptr_t step = 1; step <= 4 && from > step * kFarAway; ++step) {
      const std::uintptr_t at = (from - step * kFarAway) & ~(base::kHugePage - 1);
      if (void* got = system().map(size, reinterpret_cast<void*>(at))) return got;
    }
    farMissed_ = true;
    return nullptr;
  }

  std::deque<Answer> script_;
  std::uintptr_t lowest_ = 0;
  bool farMissed_ = false;
};

}  // namespace testing_support
