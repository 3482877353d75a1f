#pragma once
// Turns the byte stream of one upstream link into messages and sends this
// server's requests back up it. Received bytes are only buffered in the
// socket event; a 50 ms process timer cuts them into frames, so a large
// burst is parsed outside the event.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <span>
#include <string>

#include "protocol/MsgPacket.h"
#include "protocol/Sockbuf.h"
#include "support/Component.h"
#include "support/DataCallback.h"
#include "support/Slot.h"
#include "support/Timer.h"

class TFormMsgHandler : public Component {
 public:
  static constexpr int kProcessIntervalMs = 50;
  static constexpr int32_t kMaxDataLength = 16777216;
  static constexpr int32_t kBufferCapacity = 5120;
  static constexpr size_t kFlowLines = 149;  // fewer than 150

  TFormMsgHandler(boost::asio::io_context& io, const std::string& name);
  ~TFormMsgHandler() override;

  // A feed connection's data callback ends here.
  void Feed(const std::string& source, int32_t number, TDateTime time, std::span<const uint8_t> data);
  // One receiving pass over the buffered bytes (the process timer runs it).
  void Process();
  // Builds a frame and hands it to the send callback; false when unset or refused.
  bool SendMsg(int32_t id, char body_format, SeqNo seq_no, std::span<const uint8_t> data, const std::string& name);
  bool SendText(const std::string& name, const std::string& text, SeqNo seq_no);
  void ResetCounters();

  // (source number, message): every complete message, "L" bodies restored.
  Slot<void(int32_t, const TReceivedMsg&)> OnMessage;
  // (id, frame) -> sent. The owner points it at the link's Send.
  Slot<bool(int32_t, std::span<const uint8_t>)> OnSend;

  int64_t ReceivedBytes() const { return received_bytes_; }
  int64_t ReceivedBlocks() const { return received_blocks_; }
  int64_t Frames() const { return receiver_.Frames(); }
  int64_t RejectedBytes() const { return receiver_.RejectedBytes(); }
  int64_t BadFrames() const { return bad_frames_; }
  int64_t Undecodable() const { return undecodable_; }
  int32_t Buffered() const { return buffer_.UnreadCount(); }
  bool TimerRunning() const { return process_timer_.Enabled(); }
  TFrameMemo& Flow() { return *flow_; }
  const std::string& FrameDisplay() const { return frame_display_; }
  const std::string& NameDisplay() const { return name_display_; }

  bool show = false, show_in = false, show_out = false, apply = false;
  std::string filter = "bcast.";

 private:
  void ProcessTick();
  void Complete(TReceivedMsg& message);
  void Noted(const TReceiveNote& note);
  void FlowLine(char direction, SeqNo seq_no, const std::string& name, char format, int32_t length);

  int64_t received_bytes_ = 0;
  int64_t received_blocks_ = 0;
  int64_t bad_frames_ = 0;
  int64_t undecodable_ = 0;
  int64_t passes_ = 0;
  TBuffer buffer_{kBufferCapacity};
  TFrameReceiver receiver_{kMaxDataLength};
  TMsgPacket packet_;
  Bytes frame_;
  int32_t source_number_ = 0;
  bool destroying_ = false;
  std::string frame_display_, name_display_;
  TTimer process_timer_;
  TFrameMemo* flow_ = nullptr;
};
