#pragma once
// One relay link to an upstream server of our own kind: the TCP connection,
// the message handler that frames what arrives on it, and the upstream
// sequence number reached. Every connect starts with fresh framing and
// subscribes again from that number.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "net/MsgHandler.h"
#include "net/UpstreamClient.h"

class UpstreamLink {
 public:
  // The handler's windows are hidden once this much has arrived.
  static constexpr int32_t kShownBytes = 4096;

  // k: 1..4; source: the number its messages carry.
  UpstreamLink(boost::asio::io_context& io, int k, const std::string& name, int32_t source);
  // The link's entry in the "Receive" menu, which is also its command's caption.
  static const char* ReceiveEntry(int k);
  ~UpstreamLink();

  // Points the connection and the handler at this link; each complete
  // message goes to on_message, each subscription is told to on_subscribed.
  void SetUp(std::function<void(const TReceivedMsg&)> on_message, std::function<void(int32_t)> on_subscribed);

  // The role's port for the link, unless the setting "<name>UpstreamPort"
  // names another (0 or unset: the role's). A port of 0 leaves it unused.
  void SetRolePort(int32_t port);

  UpstreamClient& Connection() { return *connection_; }
  TFormMsgHandler& Handler() { return *handler_; }
  int32_t Seq() const { return seq_; }
  void SetSeq(int32_t seq) { seq_ = seq; }
  int32_t Source() const { return source_; }
  int32_t ReceivedBytes() const { return received_bytes_; }

 private:
  void OnData(std::span<const uint8_t> data, const std::string& source, int32_t number, TDateTime time);
  void OnConnected(const std::string& path, bool connected);

  std::string name_;
  int32_t source_;
  int32_t seq_ = 0;
  int32_t received_bytes_ = 0;
  std::unique_ptr<UpstreamClient> connection_;
  std::unique_ptr<TFormMsgHandler> handler_;
  std::function<void(int32_t)> on_subscribed_;
};
