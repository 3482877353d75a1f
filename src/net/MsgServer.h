#pragma once
// Between the client server and the core: one frame reader per client slot
// turns received pieces into messages for the core; outgoing messages become
// one frame each (replies over 512 bytes compressed) for the client server.
// Per slot it also keeps what the fan-out needs: the client's subscriptions
// and how far the client has been served.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/ClassProcessorMsg.h"
#include "protocol/MsgPacket.h"
#include "support/Component.h"
#include "support/ConnectionRecord.h"
#include "support/Slot.h"

class TFormMsgServer : public Component {
 public:
  static constexpr int kSlots = 250;
  static constexpr size_t kCompressAbove = 512;
  // What a reader may buffer: the largest frame it accepts with the piece
  // that completed it (headers announcing more are rejected at once).
  static constexpr int32_t kReaderLimit = kMaxDataLength + 2 * 65536;

  TFormMsgServer();

  // --- set by the owner ---
  // Every complete message of a client: (session number, message).
  Slot<void(int32_t, const TReceivedMsg&)> OnMessage;
  // One frame for a session; answers whether it was queued.
  Slot<bool(int32_t, std::span<const uint8_t>)> OnSend;

  // Decompress "L" bodies of received messages (the core turns it on). While
  // on, a message whose body cannot be restored (format "C", a damaged "L",
  // any other coding) is counted, logged and dropped here.
  void ConfigureReaders(bool decompress);
  // The client server's data entry.
  void ReceiveData(TConnectionRecord& record, std::span<const uint8_t> data);
  // The connection callback's part: a fresh reader, no subscriptions,
  // client sequence 0; the reader's connection id follows the session.
  void ResetSlot(const TConnectionRecord& record, bool connected);
  // Compresses a raw body longer than 512 bytes when that makes it shorter.
  bool SendStream(int32_t session, char flag, SeqNo seq_no, std::span<const uint8_t> body, std::string_view name);
  // The body goes as it is.
  bool SendBuffer(int32_t session, char flag, SeqNo seq_no, std::span<const uint8_t> body, std::string_view name);

  // Bytes the readers skipped as garbage since start, through every reset.
  int64_t RejectedBytes() const;
  int64_t Undecodable() const { return undecodable_; }

  // --- per-slot state, slots 1..250 ---
  std::vector<std::string>& Subscriptions(int slot);
  int32_t ClientSequence(int slot) const;
  void SetClientSequence(int slot, int32_t seq_no);
  TProcessorPacket& Reader(int slot);

  // The message-flow view and its filter. FlowNote writes a line with any
  // text in the place of the session number (filtered like the others).
  TFrameMemo& Flow() { return *flow_; }
  void FlowNote(char kind, std::string_view who, SeqNo seq_no, std::string_view name, char flag, size_t length);
  void SetShowIn(bool on) { show_in_ = on; }
  void SetShowOut(bool on) { show_out_ = on; }
  void SetApply(bool on) { apply_ = on; }
  void SetTemplate(std::string text) { template_ = std::move(text); }

 private:
  struct ClientState {
    TProcessorPacket reader;
    std::vector<std::string> subscriptions;
    int32_t client_sequence = 0;
    bool receiving = false;      // the reader is delivering
    bool reset_pending = false;  // the slot was reset while it delivered
  };

  ClientState& State(int slot);
  const ClientState& State(int slot) const;
  void OnFrameMessage(int slot, int32_t connection_id, const TReceivedMsg& message);
  void ResetReader(ClientState& c);
  bool Send(int32_t session);
  void FlowLine(char kind, int32_t session, SeqNo seq_no, std::string_view name, char flag, size_t length);

  std::array<std::unique_ptr<ClientState>, kSlots + 1> clients_;  // slot 0 unused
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
  int64_t rejected_before_reset_ = 0;  // the readers' counts at their last reset
  bool decompress_ = false;
};
