#pragma once
// What the tests of the network connections look at: the lines of a view
// and the blocks a data callback was handed.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/DataCallback.h"
#include "support/FrameMemo.h"
#include "testing/TempDir.h"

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

// A connection of one role under a temporary data root, its blocks kept.
template <typename Connection>
class ConnectionTest : public ::testing::Test {
 protected:
  std::unique_ptr<Connection> Make(const std::string& name) {
    auto c = std::make_unique<Connection>(io, name);
    Listen(*c, Collect(blocks));
    return c;
  }
  TempDataRoot root;
  boost::asio::io_context io;
  std::vector<Block> blocks;
};
