#include "core/FeedWatch.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>

#include <fmt/printf.h>

#include "core/Exchanges.h"
#include "support/Clock.h"
#include "support/UtilsRegistry.h"

namespace {

bool ParseClock(const std::string& text, int& minute) {
  int h = -1, m = -1;
  char tail = 0;
  if (std::sscanf(text.c_str(), "%d:%d%c", &h, &m, &tail) != 2) return false;
  if (h < 0 || h > 24 || m < 0 || m > 59 || (h == 24 && m != 0)) return false;
  minute = h * 60 + m;
  return true;
}

constexpr double kSecondsPerDay = 86400.0;

}  // namespace

int IsoWeekday(TDateTime t) {
  // Day 0 of the date count, 30 Dec 1899, was a Saturday.
  const int64_t day = static_cast<int64_t>(std::floor(t));
  return static_cast<int>(((day + 5) % 7 + 7) % 7) + 1;
}

bool MarketWindow::ParseHours(const std::string& text) {
  const auto dash = text.find('-');
  if (dash == std::string::npos) return false;
  int open = 0, close = 0;
  if (!ParseClock(text.substr(0, dash), open) || !ParseClock(text.substr(dash + 1), close) || open >= close)
    return false;
  open_minute = open;
  close_minute = close;
  return true;
}

bool MarketWindow::ParseDays(const std::string& text) {
  if (text.empty()) return false;
  for (char ch : text)
    if (ch < '1' || ch > '7') return false;
  days = text;
  return true;
}

std::string MarketWindow::HoursText() const {
  return fmt::sprintf("%02d:%02d-%02d:%02d", open_minute / 60, open_minute % 60, close_minute / 60, close_minute % 60);
}

bool MarketWindow::Contains(TDateTime local) const {
  if (days.find(static_cast<char>('0' + IsoWeekday(local))) == std::string::npos) return false;
  const double minute = (local - std::floor(local)) * 1440.0;
  return minute >= open_minute && minute < close_minute;
}

TDateTime MarketWindow::OpenedAt(TDateTime local) const { return std::floor(local) + open_minute / 1440.0; }

MarketWindow DefaultMarketWindow(const std::string& connection) {
  MarketWindow w;  // another connection: the equity session with its pre-open
  if (const ExchangeRow* row = FindExchange(connection)) {
    w.open_minute = row->hours.open_minute;
    w.close_minute = row->hours.close_minute;
    w.days = row->hours.days;
  }
  return w;
}

TFormFeedWatch::TFormFeedWatch(boost::asio::io_context& io)
    : Component("FeedWatch", "Feed silence"), timer_(io, kCheckMs) {
  SetMenu("Software", "Feed Silence");
  timer_.OnTimer.Set(this, &TFormFeedWatch::Check);
  AddTable("Feeds", {"Connection", "Market hours", "Days", "Threshold", "State", "Silent for", "Alarms"},
           [this] { return Rows(); });
  AddCounter("Silent feeds", [this] {
    return static_cast<double>(std::count_if(feeds_.begin(), feeds_.end(), [](const Feed& f) { return f.state == State::Alarm; }));
  });
  health_ = HealthSourceHandle([this](HealthSample& s) { Report(s); });
}

TFormFeedWatch::~TFormFeedWatch() { timer_.SetEnabled(false); }

void TFormFeedWatch::Watch(FeedReceiver* connection) {
  if (!connection) return;
  const std::string& name = connection->Name();
  Feed f{connection, DefaultMarketWindow(name)};
  const std::string hours = ReadSettingString(name + "MarketHours", "");
  if (!hours.empty() && !f.window.ParseHours(hours))
    Log().AddStamped(fmt::sprintf("%s: market hours \"%s\" are not hh:mm-hh:mm; using %s", name, hours, f.window.HoursText()));
  const std::string days = ReadSettingString(name + "MarketDays", "");
  if (!days.empty() && !f.window.ParseDays(days))
    Log().AddStamped(fmt::sprintf("%s: market days \"%s\" are not digits 1 (Monday) to 7; using %s", name, days, f.window.days));
  f.silence_seconds = std::clamp(ReadSettingInteger(name + "SilenceSeconds", kDefaultSilenceSeconds), 1, 86400);
  feeds_.push_back(std::move(f));
}

const char* TFormFeedWatch::StateText(State state) {
  switch (state) {
    case State::NotConfigured:
      return "not configured";
    case State::OutsideHours:
      return "outside market hours";
    case State::Ok:
      return "ok";
    case State::Alarm:
      return "ALARM";
  }
  return "";
}

void TFormFeedWatch::Check() {
  const TDateTime now = Now();
  for (Feed& f : feeds_) {
    FeedReceiver& c = *f.connection;
    const bool open = c.UdpReceiveOpen() || c.MulticastOpen();
    State next;
    if (!c.Visible() || !open) {
      next = State::NotConfigured;
      f.watched_since = 0;
    } else if (!f.window.Contains(now)) {
      next = State::OutsideHours;
      f.watched_since = 0;
    } else {
      // Silence counts from the last packet, but never from before the
      // session opened or before the feed was open to hear anything.
      if (f.watched_since == 0) f.watched_since = now;
      const TDateTime from = std::max({c.LastPacketTime(), f.watched_since, f.window.OpenedAt(now)});
      f.silent_for = std::max(0.0, std::floor((now - from) * kSecondsPerDay));
      next = f.silent_for >= f.silence_seconds ? State::Alarm : State::Ok;
    }
    if (next == State::Alarm && f.state != State::Alarm) {
      ++f.alarms;
      Log().AddStamped(fmt::sprintf("%s: no data for %.0f s inside market hours %s: alarm", c.Name(), f.silent_for,
                                    f.window.HoursText()));
    } else if (next != State::Alarm && f.state == State::Alarm) {
      Log().AddStamped(fmt::sprintf("%s: alarm ended (%s)", c.Name(),
                                    next == State::Ok ? "data again" : StateText(next)));
    }
    if (next != State::Ok && next != State::Alarm) f.silent_for = 0;
    f.state = next;
    c.SetSilent(next == State::Alarm);
  }
}

void TFormFeedWatch::Report(HealthSample& sample) const {
  for (const Feed& f : feeds_) {
    if (f.state == State::NotConfigured) continue;
    sample.feeds.push_back({f.connection->Name(), f.state == State::Alarm, f.alarms});
    if (f.state == State::Alarm)
      sample.Add(HealthLevel::Degraded, fmt::sprintf("feed %s silent for %.0f s inside market hours %s",
                                                     f.connection->Name(), f.silent_for, f.window.HoursText()));
  }
}

std::vector<std::vector<std::string>> TFormFeedWatch::Rows() const {
  std::vector<std::vector<std::string>> rows;
  for (const Feed& f : feeds_) {
    if (!f.connection->Visible()) continue;
    rows.push_back({f.connection->Name(), f.window.HoursText(), f.window.days, fmt::sprintf("%d s", f.silence_seconds),
                    StateText(f.state), f.state == State::Ok || f.state == State::Alarm ? fmt::sprintf("%.0f s", f.silent_for) : "",
                    std::to_string(f.alarms)});
  }
  return rows;
}
