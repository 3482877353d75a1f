/*
 * Tests the market window and the feed watch. Time comes from a clock the test installs and
 * advances, so silence is made by moving that clock rather than by waiting. Only the data that
 * clears an alarm travels over a real loopback UDP socket, and io.run_for has to pump it.
 */
#include "core/FeedWatch.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>

#include "net/FeedReceiver.h"
#include "support/Clock.h"
#include "testing/TempDir.h"
#include "testing/Udp.h"

TEST(MarketWindow, WeekdaysHoursAndSettingsText) {
  EXPECT_EQ(IsoWeekday(EncodeDateTime(2026, 12, 14)), 1);  // a Monday
  EXPECT_EQ(IsoWeekday(EncodeDateTime(2026, 12, 13, 23, 59)), 7);
  EXPECT_EQ(IsoWeekday(EncodeDateTime(1899, 12, 29)), 5);  // before the date count's start

  const MarketWindow nse = DefaultMarketWindow("NSE Cash");
  struct Case {
    TDateTime at;
    bool inside;
  };
  // The window's start is inclusive and its end exclusive: 09:00:00 is inside and 15:30:00 is
  // outside. The 18th is a Friday, inside.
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
  // A rejected string must leave the previously parsed hours in place.
  for (const char* bad : {"", "10:00", "14:00-10:00", "25:00-26:00", "10:00-11:60", "ten-eleven", "10:00-11:00x"})
    EXPECT_FALSE(w.ParseHours(bad)) << bad;
  EXPECT_EQ(w.HoursText(), "10:05-14:00");
  // "67" means Saturday and Sunday, so 11:00 on Saturday the 19th falls inside 10:05-14:00.
  EXPECT_TRUE(w.ParseDays("67"));
  EXPECT_TRUE(w.Contains(EncodeDateTime(2026, 12, 19, 11, 0, 0)));
  for (const char* bad : {"", "0", "8", "Mon"}) EXPECT_FALSE(w.ParseDays(bad)) << bad;
}

namespace {

// "(none)" marks a field the component does not have.
std::string FieldOf(const Component& c, const std::string& name) {
  for (const auto& f : c.Fields())
    if (f.name == name) return f.get();
  return "(none)";
}

}  // namespace

// The feed's own "Flow" view follows the watch's verdict while "Inflow
// check?" is on: an alarm per silence, cleared by data.
TEST(FeedWatch, FeedFlowViewFollowsTheWatch) {
  TempDataRoot root;
  ShiftedClock clock;
  clock.Freeze(EncodeDateTime(2026, 12, 14, 10, 0, 0));  // a Monday inside the NSE session
  InstallClock(&clock);
  // Uninstalls the clock on every exit, including an early return from a failed ASSERT.
  struct Restore {
    ~Restore() { InstallClock(nullptr); }
  } restore;
  struct Case {
    bool inflow_check;
    int32_t alarms_after_two_silences;
  };
  for (const Case c : {Case{true, 2}, Case{false, 0}}) {
    SCOPED_TRACE(c.inflow_check ? "inflow check on" : "inflow check off");
    boost::asio::io_context io;
    FeedReceiver feed(io, "NSE Cash");
    int received = 0;
    feed.OnUdpData.Set([&](const std::string&, int32_t, TDateTime, std::span<const uint8_t>) { ++received; });
    // Port 0 lets the system pick, and UdpReceiveBoundPort reports the port it chose.
    feed.udp_receive_port = 0;
    feed.SetUdpReceive(true);
    ASSERT_TRUE(feed.SetSwitch("Inflow check?", c.inflow_check));
    TFormFeedWatch watch(io);
    watch.Watch(&feed);

    watch.Check();
    EXPECT_FALSE(feed.FlowAlarm());
    // Advancing one second past the silence limit, in milliseconds, raises the alarm.
    clock.Advance((TFormFeedWatch::kDefaultSilenceSeconds + 1) * 1000);
    watch.Check();
    ASSERT_EQ(watch.Feeds()[0].state, TFormFeedWatch::State::Alarm);
    EXPECT_EQ(feed.FlowAlarm(), c.inflow_check);
    // rfind at position 0 equals 0 only when the text starts with the prefix.
    EXPECT_EQ(FieldOf(feed, "Flow").rfind(c.inflow_check ? "no data" : "ok", 0), 0u) << FieldOf(feed, "Flow");
    watch.Check();  // the same silence is one alarm

    UdpSender().SendTo("127.0.0.1", feed.UdpReceiveBoundPort(), "tick");
    // Waits at most 500 × 10 ms for the datagram.
    for (int i = 0; i < 500 && received == 0; ++i) io.run_for(std::chrono::milliseconds(10));
    ASSERT_EQ(received, 1);
    watch.Check();
    EXPECT_FALSE(feed.FlowAlarm());
    EXPECT_EQ(FieldOf(feed, "Flow").rfind("ok", 0), 0u);

    clock.Advance((TFormFeedWatch::kDefaultSilenceSeconds + 1) * 1000);
    watch.Check();
    // Two separate silences give two alarms with the check on, and none with it off.
    EXPECT_EQ(feed.AlarmCount(), c.alarms_after_two_silences);
  }
}
