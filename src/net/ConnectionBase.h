#pragma once
// What every connection to the network outside the client port shares, be
// it an exchange feed, a sender of the live stream or a link to an upstream
// server: the operator's log and data views, the block and byte totals,
// the connection-event callback, and settings kept under the instance name
// from one table.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "net/DatagramSockets.h"
#include "support/Component.h"
#include "support/DateTime.h"
#include "support/Slot.h"

class ConnectionBase : public Component {
 public:
  static constexpr size_t kDataViewLines = 9;
  static constexpr size_t kLogLines = 4;
  static constexpr const char* kDefaultGroup = "239.1.1.1";

  ~ConnectionBase() override;

  // (path name "TCP"/"UDPRecv"/"UDPSend"/"MCast", remote host, remote port, connected, status text)
  Slot<void(const std::string&, const std::string&, int32_t, bool, const std::string&)> OnConnectionEvent;

  void LoadSettings(const std::string& instance_name);
  void SaveSettings();

  const std::string& ActiveMode() const { return active_mode_; }
  int64_t ReceivedBytes() const { return received_bytes_; }
  int64_t ReceivedBlocks() const { return received_blocks_; }
  int64_t SentBytes() const { return sent_bytes_; }
  int64_t SentBlocks() const { return sent_blocks_; }
  // When the last block was taken in (0: none since the process started), and
  // its age in seconds (NaN when none), so a page opened late knows how long
  // a quiet feed has been quiet.
  TDateTime LastPacketTime() const { return last_packet_; }
  double SecondsSinceLastPacket() const;
  TFrameMemo& DataIn() { return *data_in_; }
  TFrameMemo& DataOut() { return *data_out_; }

  bool show_data = false, show_time = true;
  bool update_status = false;

 protected:
  // One saved value: "<instance><key>", the member it fills and its default.
  struct Setting {
    const char* key;
    std::variant<std::string*, int32_t*, bool*> member;
    std::variant<const char*, int32_t, bool> fallback;
    bool as_text = false;  // a switch stored as "-1"/"0" among the texts
  };
  struct Life {};

  // The name selects the settings and is the console's name.
  ConnectionBase(boost::asio::io_context& io, const std::string& instance_name);

  void AddSettings(std::initializer_list<Setting> rows) { settings_.insert(settings_.end(), rows); }
  // Each role's constructor ends with this, once its table is complete.
  void LoadQuietly();
  // Socket events and destructors save through this: a store that fails is logged.
  void SaveQuietly();
  // A role's checks on what was just read.
  virtual void SettingsLoaded() {}
  // What the "Status" line adds after the totals.
  virtual std::string StatusTail() const { return {}; }

  // An operator's edit is saved at once, so a restart keeps it.
  void AddTextField(std::string label, std::string& member);
  void AddNumberField(std::string label, int32_t& member);
  // The group's settings, fields and "Loopback" switch.
  void DeclareMulticastPlace(MulticastPlace& place);
  // "Update Status", "Show" and "Time", after a role's own switches.
  void DeclareViewSwitches();
  // The totals of the side a role has; restarted when its socket opens
  // again, which /metrics clients read as a counter reset.
  void DeclareReceivedTotals();
  void DeclareSentTotals();
  void CountReceived(size_t length, TDateTime arrival);

  void LogLine(const std::string& category, const std::string& text);
  void ViewLine(TFrameMemo& view, int32_t length, const std::string& entry, bool always = false);
  // An address or name as typed, without the blanks around it.
  static std::string Trimmed(const std::string& s);
  const std::string& InstanceName() const { return instance_name_; }
  std::weak_ptr<Life> Alive() const { return life_; }

  boost::asio::io_context& io_;
  std::string active_mode_ = "tcp";
  int64_t received_bytes_ = 0, received_blocks_ = 0;
  int64_t sent_bytes_ = 0, sent_blocks_ = 0;
  TDateTime last_packet_ = 0;

 private:
  std::string instance_name_;
  std::vector<Setting> settings_;
  std::shared_ptr<Life> life_ = std::make_shared<Life>();
  TFrameMemo* data_in_ = nullptr;
  TFrameMemo* data_out_ = nullptr;
};

