#include "core/FeedWatch.h"

#include <gtest/gtest.h>

TEST(MarketWindow, WeekdaysHoursAndSettingsText) {
  EXPECT_EQ(IsoWeekday(EncodeDateTime(2026, 12, 14)), 1);  // a Monday
  EXPECT_EQ(IsoWeekday(EncodeDateTime(2026, 12, 13, 23, 59)), 7);
  EXPECT_EQ(IsoWeekday(EncodeDateTime(1899, 12, 29)), 5);  // before the date count's start

  const MarketWindow nse = DefaultMarketWindow("NSE Cash");
  struct Case {
    TDateTime at;
    bool inside;
  };
  const Case cases[] = {
      {EncodeDateTime(2026, 12, 14, 8, 59, 59), false}, {EncodeDateTime(2026, 12, 14, 9, 0, 0), true},
      {EncodeDateTime(2026, 12, 14, 15, 29, 59), true}, {EncodeDateTime(2026, 12, 14, 15, 30, 0), false},
      {EncodeDateTime(2026, 12, 18, 11, 0, 0), true},   {EncodeDateTime(2026, 12, 19, 11, 0, 0), false},  // Saturday
      {EncodeDateTime(2026, 12, 20, 11, 0, 0), false},  // Sunday
  };
  for (const Case& c : cases) EXPECT_EQ(nse.Contains(c.at), c.inside) << FormatDateTime("yyyy-mm-dd hh:nn:ss", c.at);
  EXPECT_TRUE(DefaultMarketWindow("MCX").Contains(EncodeDateTime(2026, 12, 14, 23, 0, 0)));
  EXPECT_FALSE(DefaultMarketWindow("BSE").Contains(EncodeDateTime(2026, 12, 14, 23, 0, 0)));

  MarketWindow w;
  EXPECT_TRUE(w.ParseHours("10:05-14:00"));
  EXPECT_EQ(w.HoursText(), "10:05-14:00");
  for (const char* bad : {"", "10:00", "14:00-10:00", "25:00-26:00", "10:00-11:60", "ten-eleven", "10:00-11:00x"})
    EXPECT_FALSE(w.ParseHours(bad)) << bad;
  EXPECT_EQ(w.HoursText(), "10:05-14:00");
  EXPECT_TRUE(w.ParseDays("67"));
  EXPECT_TRUE(w.Contains(EncodeDateTime(2026, 12, 19, 11, 0, 0)));
  for (const char* bad : {"", "0", "8", "Mon"}) EXPECT_FALSE(w.ParseDays(bad)) << bad;
}
