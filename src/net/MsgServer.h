#pragma once
// Between the client server and the core: what a client sends goes through
// its session's frame reader and comes out as messages for the core, checked
// and counted here; outgoing messages become one frame each (replies over 512
// bytes compressed) for the client server. The message flow view shows both.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "net/ClientSession.h"
#include "protocol/ClassProcessorMsg.h"
#include "protocol/MsgPacket.h"
#include "support/Component.h"
#include "support/Slot.h"

class TFormMsgServer : public Component {
 public:
  static constexpr size_t kCompressAbove = 512;

  TFormMsgServer();

  // --- set by the owner ---
  // Every complete message of a client.
  Slot<void(TClientSession&, const TReceivedMsg&)> OnMessage;
  // One frame for a client; answers whether it was queued.
  Slot<bool(TClientSession&, std::span<const uint8_t>)> OnSend;

  // Decompress "L" bodies of received messages (the core turns it on). While
  // on, a message whose body cannot be restored (format "C", a damaged "L",
  // any other coding) is counted, logged and dropped here.
  void ConfigureReaders(bool decompress);
  // The client server's data entry.
  void ReceiveData(TClientSession& client, std::span<const uint8_t> data);
  // Compresses a raw body longer than 512 bytes when that makes it shorter.
  bool SendStream(TClientSession& client, char flag, SeqNo seq_no, std::span<const uint8_t> body,
                  std::string_view name);
  // The body goes as it is.
  bool SendBuffer(TClientSession& client, char flag, SeqNo seq_no, std::span<const uint8_t> body,
                  std::string_view name);

  // Bytes the readers skipped as garbage since start, through every reset.
  int64_t RejectedBytes() const { return rejected_; }
  int64_t Undecodable() const { return undecodable_; }

  // The message-flow view and its filter. FlowNote writes a line with any
  // text in the place of the session number (filtered like the others).
  TFrameMemo& Flow() { return *flow_; }
  void FlowNote(char kind, std::string_view who, SeqNo seq_no, std::string_view name, char flag, size_t length);
  void SetShowIn(bool on) { show_in_ = on; }
  void SetShowOut(bool on) { show_out_ = on; }
  void SetApply(bool on) { apply_ = on; }
  void SetTemplate(std::string text) { template_ = std::move(text); }

 private:
  void OnFrameMessage(TClientSession& client, const TReceivedMsg& message);
  bool Send(TClientSession& client);
  void FlowLine(char kind, int32_t session, SeqNo seq_no, std::string_view name, char flag, size_t length);

  TMsgPacket packet_;
  Bytes frame_;
  Bytes packed_;
  TFrameMemo* flow_ = nullptr;
  bool show_in_ = false;
  bool show_out_ = false;
  bool apply_ = false;
  std::string template_ = "bcast.";
  int64_t messages_in_ = 0;
  int64_t messages_out_ = 0;
  int64_t frames_dropped_ = 0;
  int64_t undecodable_ = 0;
  int64_t rejected_ = 0;
  bool decompress_ = false;
};
