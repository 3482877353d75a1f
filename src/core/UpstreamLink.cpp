#include "core/UpstreamLink.h"

#include "support/UtilsRegistry.h"

UpstreamLink::UpstreamLink(boost::asio::io_context& io, int k, const std::string& name, int32_t source)
    : name_(name), source_(source) {
  connection_ = std::make_unique<UpstreamClient>(io, name);
  connection_->SetTcpSourceNumber(source);
  connection_->SetMenu("Receive", ReceiveEntry(k));
  handler_ = std::make_unique<TFormMsgHandler>(io, name + " Handler");
}

const char* UpstreamLink::ReceiveEntry(int k) {
  static const char* const kEntries[] = {"Receive1 from Tickora", "Receive2 ", "Receive3", "Receive4"};
  return kEntries[(k - 1) & 3];
}

UpstreamLink::~UpstreamLink() {
  handler_->OnMessage.Clear();
  handler_->OnSend.Clear();
  connection_->OnTcpData.Clear();
  connection_->OnConnectionEvent.Clear();
  connection_.reset();
  handler_.reset();
}

void UpstreamLink::SetUp(std::function<void(const TReceivedMsg&)> on_message,
                         std::function<void(int32_t)> on_subscribed) {
  UpstreamClient& link = *connection_;
  link.OnTcpData.Set([this](const std::string& s, int32_t n, TDateTime t, std::span<const uint8_t> d) {
    OnData(d, s, n, t);
  });
  link.OnConnectionEvent.Set([this](const std::string& path, const std::string&, int32_t, bool up, const std::string&) {
    OnConnected(path, up);
  });
  link.SetLineMarkerMode(true);
  link.LockServer();
  handler_->OnMessage.Set([this, on_message = std::move(on_message)](int32_t source, const TReceivedMsg& m) {
    if (source == source_) seq_ = m.seq_no;
    on_message(m);
  });
  on_subscribed_ = std::move(on_subscribed);
}

void UpstreamLink::SetRolePort(int32_t port) {
  const int32_t own = ReadSettingInteger(name_ + "UpstreamPort", 0);
  connection_->SetPort(port > 0 && own > 0 && own <= 65535 ? own : port);
}

void UpstreamLink::OnData(std::span<const uint8_t> data, const std::string& source, int32_t number, TDateTime time) {
  handler_->Feed(source, number, time, data);
  received_bytes_ += static_cast<int32_t>(data.size());
  if (received_bytes_ >= kShownBytes) {
    connection_->SetVisible(false);
    handler_->SetVisible(false);
  }
}

void UpstreamLink::OnConnected(const std::string& path, bool connected) {
  if (path != "TCP") return;
  received_bytes_ = 0;
  if (!connected) return;
  // Whole frames of the last connection are stored first; a frame it cut
  // off is dropped, or it would swallow the start of the new stream. The
  // upstream sends everything after seq_ again.
  handler_->Process();
  handler_->ResetCounters();
  UpstreamClient& link = *connection_;
  handler_->OnSend.Set([&link](int32_t, std::span<const uint8_t> frame) { return link.Send(frame); });
  handler_->SendText("protocol.subscribe.add.", "bcast.ticks.", seq_);
  handler_->SendText("protocol.subscribe.add.", "ncast.ticks.", seq_);
  if (on_subscribed_) on_subscribed_(seq_);
}
