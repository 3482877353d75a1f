#pragma once
// The copies of the live stream sent on beside the client port: two
// multicast/UDP senders and the UDP server lists. Offered only with UDP sending.
#include <array>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <span>

#include "net/StreamSender.h"
#include "net/UDPServer.h"
#include "net/UDPServerV2.h"

class DownstreamCopies {
 public:
  DownstreamCopies(boost::asio::io_context& io, bool offered);
  ~DownstreamCopies();

  // Makes the two senders and reopens what was open at the last save.
  void CreateSenders();
  void Send(std::span<const uint8_t> frame);

  StreamSender* Sender(int i) { return senders_.at(static_cast<size_t>(i)).get(); }

 private:
  boost::asio::io_context& io_;
  bool offered_;
  std::array<std::unique_ptr<StreamSender>, 2> senders_;
  std::unique_ptr<TFormUDPServer> udp_server_;
  std::unique_ptr<TFormUDPServerV2> udp_server_v2_;
};
