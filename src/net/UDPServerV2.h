#pragma once
// UDP copies of the live stream to a list of destinations kept in a text
// file ("UDPServer.txt" in the data root), all on one port.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "support/Component.h"

class TFormUDPServerV2 : public Component {
 public:
  static constexpr int32_t kDefaultPort = 10500;
  static constexpr const char* kFileName = "UDPServer";

  explicit TFormUDPServerV2(boost::asio::io_context& io);
  ~TFormUDPServerV2() override;

  std::string ListFile() const;
  // Reads the destination list from its file when the file exists.
  void LoadList();
  void SaveList() const;
  // "Send ?": on saves the list and opens one port per destination.
  void SetSend(bool on);
  bool Sending() const { return sending_; }
  // The number of datagrams the socket layer took.
  int SendAll(std::span<const uint8_t> data);
  size_t OpenPorts() const { return ports_.size(); }

  std::string destinations;  // one address per line
  int32_t port = kDefaultPort;
  int32_t handed_in = 0;
  int32_t bytes_in = 0;
  int32_t last_length = 0;

 private:
  struct Port {
    boost::asio::ip::udp::socket socket;
    boost::asio::ip::udp::endpoint to;
  };
  void ClosePorts();

  boost::asio::io_context& io_;
  std::vector<std::unique_ptr<Port>> ports_;
  bool sending_ = false;
};
