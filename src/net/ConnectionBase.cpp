/*
 * Shared groundwork for every non-client connection. Each role's constructor appends Setting rows
 * through AddSettings and ends with LoadQuietly. LoadSettings reads each row as "<instance><key>"
 * with its fallback, normalises the active mode, then calls the role's SettingsLoaded.
 * SaveSettings writes the same table back, and operator edits through AddTextField and
 * AddNumberField save at once. Received and sent totals are registered for the console and
 * /metrics and advanced by CountReceived. life_ lets handlers still queued on the io_context see,
 * through Alive, that the object has gone.
 */
#include "net/ConnectionBase.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>

#include <fmt/printf.h>

#include "support/Clock.h"
#include "support/UtilsRegistry.h"

// Text made only of blanks gives an empty string. For example, " abc\r\n" gives "abc".
std::string ConnectionBase::Trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

ConnectionBase::ConnectionBase(boost::asio::io_context& io, const std::string& instance_name)
    : Component(instance_name, instance_name + " Connection"), io_(io), instance_name_(instance_name) {
  // One kind for every role: the console and /metrics group them by it.
  SetKind("TFormSocketConnection");
  Log().SetMaxLines(kLogLines);
  data_in_ = &AddLog("Data In");
  data_out_ = &AddLog("Data Out");
  data_in_->SetMaxLines(kDataViewLines);
  data_out_->SetMaxLines(kDataViewLines);
  AddSettings({{"ActiveSheet", &active_mode_, "tcp"}});
}

ConnectionBase::~ConnectionBase() {
  OnConnectionEvent.Clear();
  // Dropping the only strong reference here makes every weak_ptr taken through Alive expire before
  // the members are destroyed.
  life_.reset();  // handlers still queued see it gone
}

void ConnectionBase::LoadSettings(const std::string& instance_name) {
  instance_name_ = instance_name;
  SetTitle(instance_name_ + " Connection");
  for (const Setting& s : settings_) {
    const std::string key = instance_name_ + s.key;
    // The member's type picks the reader, and std::get on the fallback throws bad_variant_access
    // when a row's fallback type differs from its member's. LoadQuietly logs that throw.
    if (auto* text = std::get_if<std::string*>(&s.member)) {
      **text = Trimmed(ReadSettingString(key, std::get<const char*>(s.fallback)));
    } else if (auto* number = std::get_if<int32_t*>(&s.member)) {
      **number = ReadSettingInteger(key, std::get<int32_t>(s.fallback));
    } else {
      bool& flag = *std::get<bool*>(s.member);
      const bool fallback = std::get<bool>(s.fallback);
      // A switch stored as text reads true for any text but "0", so both "-1" and "1" turn it on.
      flag = s.as_text ? ReadSettingString(key, fallback ? "-1" : "0") != "0" : ReadSettingInteger(key, fallback) != 0;
    }
  }
  for (char& c : active_mode_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The mode is lowercased first, so "MCast" is kept as "mcast", while any unknown word falls back
  // to "tcp".
  if (active_mode_ != "udp" && active_mode_ != "udpsend" && active_mode_ != "mcast") active_mode_ = "tcp";
  SettingsLoaded();
}

void ConnectionBase::SaveSettings() {
  // Without an instance name the keys would have no prefix, so nothing is written.
  if (instance_name_.empty()) return;
  for (const Setting& s : settings_) {
    const std::string key = instance_name_ + s.key;
    if (auto* text = std::get_if<std::string*>(&s.member)) {
      WriteSettingString(key, **text);
    } else if (auto* number = std::get_if<int32_t*>(&s.member)) {
      WriteSettingInteger(key, **number);
    } else {
      const bool flag = *std::get<bool*>(s.member);
      // The text form matches what LoadSettings accepts: "-1" for on, "0" for off.
      if (s.as_text) WriteSettingString(key, flag ? "-1" : "0");
      else WriteSettingInteger(key, flag ? 1 : 0);
    }
  }
}

void ConnectionBase::LoadQuietly() {
  try {
    LoadSettings(instance_name_);
  } catch (const std::exception& e) {
    // Logged instead of thrown, so a role's constructor still finishes with its defaults.
    LogLine("Settings", e.what());
  }
}

void ConnectionBase::SaveQuietly() {
  try {
    SaveSettings();
  } catch (const std::exception& e) {
    LogLine("Settings", e.what());
  }
}

void ConnectionBase::AddTextField(std::string label, std::string& member) {
  // Both lambdas hold the member by reference, so the member must live as long as the field.
  AddField(std::move(label), [&member] { return member; }, [this, &member](const std::string& v) {
    member = Trimmed(v);
    SaveSettings();
  });
}

void ConnectionBase::AddNumberField(std::string label, int32_t& member) {
  AddField(std::move(label), [&member] { return std::to_string(member); }, [this, &member](const std::string& v) {
    // The bounds passed are those of a 16-bit port.
    member = FieldNumber(v, 0, 65535);
    SaveSettings();
  });
}

void ConnectionBase::DeclareMulticastPlace(MulticastPlace& place) {
  // Defaults go into the object too, so the place has them before LoadSettings runs.
  place.group = kDefaultGroup;
  place.port = 34586;
  AddSettings({{"MCastPort", &place.port, 34586}, {"MCastGr", &place.group, kDefaultGroup},
               {"MCastLANIP", &place.lan_ip, ""}});
  AddTextField("MCast Group", place.group);
  AddNumberField("MCast Port", place.port);
  AddTextField("MCast LAN Card IP", place.lan_ip);
  AddSwitch("Loopback", place.loopback);
}

void ConnectionBase::DeclareViewSwitches() {
  AddSwitch("Update Status", update_status);
  AddSwitch("Show", show_data);
  AddSwitch("Time", show_time);
}

void ConnectionBase::DeclareReceivedTotals() {
  AddField("Status", [this] {
    // For example, "12 blocks 3400 bytes " followed by the role's StatusTail.
    return fmt::sprintf("%lld blocks %lld bytes %s", static_cast<long long>(received_blocks_),
                        static_cast<long long>(received_bytes_), StatusTail());
  });
  AddCounter("ReceivedBytes", received_bytes_, CounterKind::Total);
  AddCounter("ReceivedBlocks", received_blocks_, CounterKind::Total);
  AddRate("Packets/s", received_blocks_);
  AddRate("Bytes/s", received_bytes_);
  AddCounter("SecondsSinceLastPacket", [this] { return SecondsSinceLastPacket(); },
             Metric::Level("last_packet_age_seconds"));
  // last_packet_ at 0 means no block has been counted yet.
  AddField("Last Packet", [this] { return last_packet_ > 0 ? FormatDateTime("hh:nn:ss", last_packet_) : std::string("never"); });
}

void ConnectionBase::DeclareSentTotals() {
  AddCounter("SentBytes", sent_bytes_, CounterKind::Total);
  AddCounter("SentBlocks", sent_blocks_, CounterKind::Total);
}

void ConnectionBase::CountReceived(size_t length, TDateTime arrival) {
  ++received_blocks_;
  received_bytes_ += static_cast<int64_t>(length);
  last_packet_ = arrival;
}

double ConnectionBase::SecondsSinceLastPacket() const {
  if (last_packet_ <= 0) return std::numeric_limits<double>::quiet_NaN();
  // Whole seconds: the age is read once a second, finer would only churn the pushes.
  return std::max(0.0, std::floor((Now() - last_packet_) * 86400.0));
}

void ConnectionBase::LogLine(const std::string& category, const std::string& text) {
  // Each log line is the time to milliseconds, the category, a comma and the text.
  Log().Add(FormatDateTime("hh:nn:ss:zzz ", Now()) + category + "," + text);
}

void ConnectionBase::ViewLine(TFrameMemo& view, int32_t length, const std::string& entry, bool always) {
  // always lets a caller, such as the wrong-source path of FeedReceiver, show a line even with
  // "Show" off.
  if (!show_data && !always) return;
  std::string line = show_time ? FormatDateTime("nn:ss:zzz", Now()) + "  " : std::string();
  // The length is padded to four columns so entries line up in the view.
  line += fmt::sprintf("%4d ", length) + entry;
  view.Add(line);
}
