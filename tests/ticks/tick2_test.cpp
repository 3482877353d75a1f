#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "store/TickTesting.h"
#include "testing/TempDir.h"
#include "ticks/RealTimeStructures.h"
#include "ticks/TickStructureConversions.h"

TEST(Tick2, FieldsSitAtTheirOffsetsLittleEndian) {
  Tick2 t;
  InitTick2(t, 'N');
  const uint8_t* b = t.Bytes();
  EXPECT_EQ(b[0], 'N');
  EXPECT_EQ(b[5], 'R');
  for (int i = 0; i < 24; ++i) {
    if (i == 0 || i == 5) continue;
    EXPECT_EQ(b[i], 0) << i;
  }

  t.SetTickTime(0x01020304);
  t.SetScripNo(-2);
  t.Kind = 'T';
  t.SetI64(15, 0x1122334455667788LL);
  EXPECT_EQ(b[1], 0x04);
  EXPECT_EQ(b[4], 0x01);
  EXPECT_EQ(b[6], 0xFE);
  EXPECT_EQ(b[9], 0xFF);
  EXPECT_EQ(b[10], 'T');
  EXPECT_EQ(b[15], 0x88);
  EXPECT_EQ(b[22], 0x11);
  EXPECT_EQ(t.ScripNo(), -2);
  EXPECT_EQ(t.GetI64(15), 0x1122334455667788LL);

  // A compact level holds quantities in 16 bits: 65000 is FDE8.
  const Tick2 q = MakeCompact('N', 1, 0, 2, 10.0f, 10.5f, 65000, 1);
  EXPECT_EQ(q.Bytes()[19], 0xE8);
  EXPECT_EQ(q.Bytes()[20], 0xFD);
  EXPECT_EQ(q.Kind, '2');
}

TEST(Tick2, TickTimeConversions) {
  struct Case {
    TDateTime d;
    int32_t expected;
  };
  const Case cases[] = {
      {EncodeDateTime(1998, 12, 2, 0, 0, 1), 86401},
      {EncodeDateTime(1998, 12, 1), 0},                   // the epoch itself is "no time"
      {EncodeDateTime(1998, 11, 30, 23, 59, 59), 0},      // before it
      {0.0, 0},                                           // a zero date-time from a feed without time
      {EncodeDateTime(1998, 12, 2, 9, 0, 0), 118800},
      {EncodeDateTime(1998, 12, 1, 0, 0, 0, 400), 0},     // rounds to the nearest second
      {EncodeDateTime(1998, 12, 1, 9, 15, 0, 600), 33301},
      {EncodeDateTime(2024, 5, 17, 9, 15, 0), 803466900},
      {EncodeDateTime(2066, 1, 1), static_cast<int32_t>(2117059200u)},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {std::numeric_limits<double>::infinity(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(DateTimeToTickTime(c.d), c.expected) << FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", c.d);

  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", TickTimeToDateTime(86401)), "1998-12-02 00:00:01");
  for (int32_t t : {1, 59, 86399, 86400, 803466900, 2000000000})
    EXPECT_EQ(DateTimeToTickTime(TickTimeToDateTime(t)), t);
  // Far dates wrap in 32 bits instead of failing.
  EXPECT_NO_THROW(DateTimeToTickTime(1e300));

  EXPECT_EQ(TickDay(86400 + 5), 1);
  EXPECT_EQ(TickDayStart(118800 + 33), 86400);
  EXPECT_EQ(TickDay(-1), -1);
  EXPECT_EQ(TickDayStart(-1), -86400);
}

TEST(Tick2, KindLabels) {
  struct Case {
    Tick2 t;
    std::string label;
  };
  const Case cases[] = {
      {MakeDepth('N', 1, 0, 'B', 3, 1, 1), "B3"},
      {MakeDepth('N', 1, 0, 'O', 5, 1, 1), "O5"},
      {MakeCompact('N', 1, 0, 1, 1, 1, 1, 1), "Q1"},
      {MakeTick('N', 1, 'D', 0), "D "},
      {MakeTick('N', 1, 'T', 0), "T "},
      {MakeTick('N', 1, 'X', 0), "X "},
      {MakeTick('N', 1, 'I', 0), "I "},
      {MakeTick('N', 1, '?', 0), "? "},
  };
  for (const auto& c : cases) EXPECT_EQ(TickKindLabel(c.t), c.label) << c.t.Kind;
}

TEST(Tick2, TextForms) {
  const int32_t at = TickAtTime(1998, 12, 2, 9, 15, 0);  // a Wednesday
  Tick2 x = MakeTick('N', 22, 'X', at);
  x.SetI32(tick2::kValueTrades, 3);
  x.SetI64(tick2::kValue, 123456780000LL);  // 12345678 rupees
  Tick2 c = MakeTick('B', 500, 'C', at);
  c.SetF32(tick2::kClosePrice, 250.75f);
  Tick2 p = MakeTick('F', 7, 'P', at);
  p.SetF32(tick2::kAvgPrice, 12.5f);
  p.SetI32(tick2::kTotalBuy, 100);
  p.SetI32(tick2::kTotalSell, 200);
  Tick2 bad = MakeTick(0, 1, 'K', 0);

  struct Case {
    Tick2 t;
    std::string text;
  };
  const Case cases[] = {
      {MakeTrade('N', 22, at, 100.5f, 1200), "N R    22 T Wed 02 09:15:00  100.5000       0     1200 T"},
      {x, "N R    22 X Wed 02 09:15:00        3  12345678 "},
      {c, "B R   500 C Wed 02 09:15:00    0.0000  250.7500 "},
      {MakeDepth('N', 22, at, 'B', 3, 99.95f, 400), "N R    22 Q Wed 02 09:15:00 B 3   99.9500     400    0"},
      {MakeCompact('N', 22, at, 1, 99.95f, 100.05f, 10, 20), "N R    22 1 Wed 02 09:15:00      10   99.9500  100.0500      20"},
      {MakeDayRange('N', 22, at, 100, 105, 98), "N R    22 D Wed 02 09:15:00  100.0000  105.0000   98.0000 "},
      {p, "F R     7 P Wed 02 09:15:00   12.5000     100     200 "},
      {bad, "? R     1 K Tue 01 00:00:00"},  // unknown kind: the head alone
  };
  for (const auto& k : cases) EXPECT_EQ(TickToText(k.t), k.text);
}

TEST(TickFile, RecordsAreWholeTwentyFourByteRuns) {
  TempDir dir;
  const std::string path = dir / "day.t2";
  std::string bytes;
  ASSERT_TRUE(ReadTickFile(path, bytes));  // no file: no records
  EXPECT_TRUE(bytes.empty());
  std::string error;
  EXPECT_FALSE(ReadTickFile(path, bytes, &error, false));
  EXPECT_FALSE(error.empty());

  ASSERT_TRUE(AppendTickFile(path, {MakeTrade('N', 1, 10, 1, 1), MakeTrade('N', 2, 11, 2, 2)}));
  WriteFileText(path, ReadFileText(path) + "xy");  // a torn tail of 2 bytes: 50 bytes
  ASSERT_TRUE(ReadTickFile(path, bytes));
  ASSERT_EQ(bytes.size(), 50u);
  const auto ticks = TickRecords(bytes);
  ASSERT_EQ(ticks.size(), 2u);
  EXPECT_EQ(ticks[1].ScripNo(), 2);
  EXPECT_EQ(ticks[1].TickTime(), 11);
  // Reading past the end gives a blank record, never bytes beyond the buffer.
  const Tick2 none = TickAt(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 2);
  EXPECT_EQ(none.ScripNo(), 0);
}
