#pragma once
// The simulators' raw dumps put a 16-byte record header ("BBSW", time, "(",
// length, ")") before every datagram; the feed tests replay them into a parser.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "support/Clock.h"
#include "testing/TempDir.h"

// Every datagram of the dump into parser, counted in blocks. A broken record
// header is fatal: nothing after it can be framed. Call it inside
// ASSERT_NO_FATAL_FAILURE so that the test stops there too.
template <typename Parser>
void ReplayDump(const std::string& dump, const std::string& source, Parser& parser, size_t& blocks) {
  const std::string bytes = ReadFileText(dump);
  size_t at = 0;
  blocks = 0;
  while (at + 16 <= bytes.size()) {
    ASSERT_EQ(bytes.compare(at, 4, "BBSW"), 0) << "at " << at;
    uint16_t length;
    std::memcpy(&length, bytes.data() + at + 13, 2);
    ASSERT_LE(at + 16 + length, bytes.size());
    parser.ProcessBlock(source, 1, Now(), {reinterpret_cast<const uint8_t*>(bytes.data() + at + 16), length});
    at += 16 + length;
    ++blocks;
  }
  EXPECT_EQ(at, bytes.size());
}
