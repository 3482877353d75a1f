#pragma once
// The client sessions as the sequenced stream sees them: each slot's cursor,
// and where its batches and frames go.
#include <cstdint>
#include <span>
#include <string>

#include "core/SequencedStream.h"
#include "net/MsgServer.h"
#include "net/TCPServer.h"
#include "support/Slot.h"

class TSessionCursors : public StreamOutput {
 public:
  // Both servers outlive every use by the stream.
  TSessionCursors(TFormTCPServer& tcp, TFormMsgServer& messages) : tcp_(tcp), messages_(messages) {}

  // Set by the owner: the frame for the downstream relays.
  Slot<void(std::span<const uint8_t>)> OnDownstream;

  int Slots() const override;
  StreamCursor Cursor(int slot) const override;
  void SetSequence(int slot, int32_t seq) override;
  void Broadcast(int slot, const StreamBatch& batch, std::span<const uint8_t> frame) override;
  void Downstream(std::span<const uint8_t> frame) override;
  void CatchUp(int slot, const StreamBatch& batch) override;
  void Snapshot(int slot, const StreamBatch& batch) override;
  void Flush(int slot) override;
  void FlowNote(char direction, const std::string& who, int32_t seq, const std::string& name, char flag,
                size_t length) override;
  void LastSentMoved(int32_t last_sent) override;

 private:
  TFormTCPServer& tcp_;
  TFormMsgServer& messages_;
};
