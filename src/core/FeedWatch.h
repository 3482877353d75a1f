#pragma once
// Watches the exchange feeds for silence inside their market hours: a feed
// that is open and hears nothing for its threshold while its market is open
// raises an alarm (a log line when it starts and ends, a row in red, a
// health reason, /metrics). Outside the hours silence is normal.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "console/Health.h"
#include "net/FeedReceiver.h"
#include "support/Component.h"
#include "support/DateTime.h"
#include "support/Timer.h"

// A market's session in the server's local time (the unit runs in Indian
// time), on some days of the week.
struct MarketWindow {
  int open_minute = 9 * 60;      // minutes after midnight
  int close_minute = 15 * 60 + 30;
  std::string days = "12345";    // ISO weekdays: 1 Monday .. 7 Sunday

  // "09:15-15:30"; false when the text is not two hh:mm times, the first earlier.
  bool ParseHours(const std::string& text);
  // Digits 1..7; false otherwise.
  bool ParseDays(const std::string& text);
  std::string HoursText() const;
  bool Contains(TDateTime local) const;
  // The moment the session opened on the day of `local` (meaningful inside it).
  TDateTime OpenedAt(TDateTime local) const;
};

// 1 Monday .. 7 Sunday.
int IsoWeekday(TDateTime t);
// Each exchange's normal session, by connection name.
MarketWindow DefaultMarketWindow(const std::string& connection);

class TFormFeedWatch : public Component {
 public:
  static constexpr int kCheckMs = 1000;
  static constexpr int kDefaultSilenceSeconds = 5;

  explicit TFormFeedWatch(boost::asio::io_context& io);
  ~TFormFeedWatch() override;

  // Reads the connection's window and threshold from the settings
  // ("<name>MarketHours", "<name>MarketDays", "<name>SilenceSeconds").
  void Watch(FeedReceiver* connection);
  void Start() { timer_.SetEnabled(true); }
  // One check; run by the timer.
  void Check();

  enum class State { NotConfigured, OutsideHours, Ok, Alarm };
  struct Feed {
    FeedReceiver* connection;
    MarketWindow window;
    int silence_seconds = kDefaultSilenceSeconds;
    State state = State::NotConfigured;
    TDateTime watched_since = 0;  // when it was last seen open inside its hours without data
    double silent_for = 0;        // seconds, inside the hours
    uint64_t alarms = 0;
  };
  const std::vector<Feed>& Feeds() const { return feeds_; }
  static const char* StateText(State state);

 private:
  void Report(HealthSample& sample) const;
  std::vector<std::vector<std::string>> Rows() const;

  std::vector<Feed> feeds_;
  TTimer timer_;
  HealthSourceHandle health_;
};
