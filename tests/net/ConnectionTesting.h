#pragma once
// What the tests of the network connections look at: the lines of a view
// and the blocks a data callback was handed.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support/DataCallback.h"
#include "support/FrameMemo.h"

inline bool ViewHas(const TFrameMemo& view, const std::string& text) {
  return std::any_of(view.Lines().begin(), view.Lines().end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

struct Block {
  std::string source;
  int32_t number;
  std::string data;
};

// A data callback that keeps a copy of every block.
inline DataCallback Collect(std::vector<Block>& blocks) {
  DataCallback c;
  c.Set([&blocks](const std::string& s, int32_t n, TDateTime, std::span<const uint8_t> d) {
    blocks.push_back({s, n, std::string(d.begin(), d.end())});
  });
  return c;
}
