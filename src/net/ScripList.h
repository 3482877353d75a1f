#pragma once
// A list of scrip numbers without duplicates, in the order they were added.
// The count is 16 bits wide, so the list stops taking numbers at 65535.
#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

class TScripCollection {
 public:
  static constexpr uint16_t kGrowBy = 10;
  static constexpr uint16_t kMaxCount = 65535;

  // True when the number was added (it was not there and there was room).
  bool AddIfNew(int32_t scrip);
  bool Contains(int32_t scrip) const { return members_.count(scrip) != 0; }
  void Clear();

  uint16_t Count() const { return static_cast<uint16_t>(items_.size()); }
  uint16_t Capacity() const { return capacity_; }
  bool Empty() const { return items_.empty(); }
  // Ascending, so a reader can search it without sorting it each time.
  std::span<const int32_t> Items() const;

 private:
  mutable std::vector<int32_t> items_;
  mutable bool sorted_ = true;
  std::unordered_set<int32_t> members_;  // keeps AddIfNew flat for long lists
  uint16_t capacity_ = 0;
};
