#include "core/ScripList.h"

#include <algorithm>

bool TScripCollection::AddIfNew(int32_t scrip) {
  if (Contains(scrip) || items_.size() >= kMaxCount) return false;
  if (items_.size() == capacity_) {
    capacity_ = static_cast<uint16_t>(std::min<int>(capacity_ + kGrowBy, kMaxCount));
    items_.reserve(capacity_);
  }
  items_.push_back(scrip);
  members_.insert(scrip);
  return true;
}

void TScripCollection::Clear() {
  std::vector<int32_t>().swap(items_);
  members_.clear();
  capacity_ = 0;
}
