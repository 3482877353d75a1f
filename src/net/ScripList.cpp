#include "net/ScripList.h"

#include <algorithm>

bool TScripCollection::AddIfNew(int32_t scrip) {
  if (Contains(scrip) || items_.size() >= kMaxCount) return false;
  // The collection's capacity is a figure the panels show; the storage itself
  // grows geometrically, or a long list would be copied once per ten scrips.
  if (items_.size() == capacity_) capacity_ = static_cast<uint16_t>(std::min<int>(capacity_ + kGrowBy, kMaxCount));
  if (!items_.empty() && scrip < items_.back()) sorted_ = false;
  items_.push_back(scrip);
  members_.insert(scrip);
  return true;
}

std::span<const int32_t> TScripCollection::Items() const {
  if (!sorted_) {
    std::sort(items_.begin(), items_.end());
    sorted_ = true;
  }
  return items_;
}

void TScripCollection::Clear() {
  std::vector<int32_t>().swap(items_);
  members_.clear();
  capacity_ = 0;
  sorted_ = true;
}
