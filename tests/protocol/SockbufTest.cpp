#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "protocol/Sockbuf.h"

namespace {

std::vector<uint8_t> Filled(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13);
  return v;
}

TEST(Sockbuf, CapacityBelowOneMeans1514) {
  for (int32_t n : {0, -1}) {
    TBuffer b(100);
    b.SetCapacity(n);
    EXPECT_EQ(b.Capacity(), 1514);
  }
  EXPECT_EQ(TBuffer(0).Capacity(), 1514);
}

TEST(Sockbuf, GrowsByHalfOrToWhatTheAppendNeeds) {
  struct Case {
    int32_t filled, appended, capacity_after;
  };
  const std::vector<Case> cases = {
      {5000, 200, 7680},   // by half
      {5000, 5000, 10001}, // to what is needed, one byte to spare
      {0, 5119, 5120},     // fits with one byte free
      {0, 5120, 7680},     // exactly the free space: grows first
      {5119, 1, 7680},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.filled) + "+" + std::to_string(c.appended));
    TBuffer b(5120);
    const auto first = Filled(static_cast<size_t>(c.filled));
    const auto second = Filled(static_cast<size_t>(c.appended));
    EXPECT_EQ(b.Append(first.data(), c.filled), c.filled);
    EXPECT_EQ(b.Append(second.data(), c.appended), c.appended);
    EXPECT_EQ(b.Capacity(), c.capacity_after);
    EXPECT_LT(b.WritePosition(), b.Capacity());
    std::vector<uint8_t> all(static_cast<size_t>(c.filled + c.appended));
    EXPECT_EQ(b.Read(all.data(), static_cast<int32_t>(all.size())), c.filled + c.appended);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), all.begin()));
    EXPECT_TRUE(std::equal(second.begin(), second.end(), all.begin() + c.filled));
  }
}

TEST(Sockbuf, FailedGrowthKeepsCapacityAndContentsAndReportsIt) {
  TBuffer b(5120);
  std::vector<std::string> errors;
  b.OnError.Set([&](const std::string& source, const std::string& message) { errors.push_back(source + ": " + message); });
  b.SetCapacityLimit(6000);
  const auto data = Filled(5000);
  ASSERT_EQ(b.Append(data.data(), 5000), 5000);
  EXPECT_EQ(b.Append(data.data(), 200), 0);
  EXPECT_EQ(b.Capacity(), 5120);
  EXPECT_EQ(b.UnreadCount(), 5000);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("SockBuf: ", 0), 0u);
  EXPECT_EQ(b.Append(data.data(), 100), 100) << "what still fits is stored";
}

TEST(Sockbuf, ConsumingEverythingResetsBothPositions) {
  const auto data = Filled(100);
  uint8_t out[100];
  struct Step {
    std::string what;
    std::function<int32_t(TBuffer&)> consume;
  };
  const std::vector<Step> steps = {
      {"read", [&](TBuffer& b) { return b.Read(out, 1000); }},
      {"skip", [](TBuffer& b) { return b.Skip(1000); }},
      {"read in two", [&](TBuffer& b) { return b.Read(out, 40) + b.Read(out, 60); }},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    TBuffer b(512);
    b.Append(data.data(), 100);
    EXPECT_EQ(s.consume(b), 100);
    EXPECT_EQ(b.ReadPosition(), 0);
    EXPECT_EQ(b.WritePosition(), 0);
    EXPECT_TRUE(b.PeekPointer().empty());
    b.Append(data.data(), 10);
    EXPECT_EQ(b.WritePosition(), 10) << "the next append starts at the beginning";
  }
}

TEST(Sockbuf, PeekReadSkipAndCompactAgreeOnTheUnreadBytes) {
  TBuffer b(64);
  const auto data = Filled(40);
  b.Append(data.data(), 40);
  EXPECT_EQ(b.Skip(10), 10);
  uint8_t peeked[5];
  EXPECT_EQ(b.Peek(peeked, 5), 5);
  EXPECT_EQ(peeked[0], data[10]);
  EXPECT_EQ(b.UnreadCount(), 30);
  EXPECT_EQ(b.PeekPointer().size(), 30u);
  EXPECT_EQ(b.PeekPointer()[0], data[10]);

  b.Compact();
  EXPECT_EQ(b.ReadPosition(), 0);
  EXPECT_EQ(b.WritePosition(), 30);
  EXPECT_EQ(b.Capacity(), 64);
  uint8_t rest[64];
  EXPECT_EQ(b.Read(rest, 64), 30);
  EXPECT_TRUE(std::equal(rest, rest + 30, data.begin() + 10));
  EXPECT_EQ(b.Skip(5), 0);
  EXPECT_EQ(b.Read(rest, -3), 0);
  EXPECT_EQ(b.Append(data.data(), -3), 0);
}

}  // namespace
