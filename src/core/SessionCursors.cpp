#include "core/SessionCursors.h"

#include "net/OutputLimits.h"
#include "support/UtilsRegistry.h"

int TSessionCursors::Slots() const { return tcp_.MUsers(); }

StreamCursor TSessionCursors::Cursor(int slot) const {
  StreamCursor c;
  c.connected = tcp_.Connected(slot);
  if (!c.connected) return c;
  c.seq = messages_.ClientSequence(slot);
  c.subscribed = !messages_.Subscriptions(slot).empty();
  c.ready = tcp_.ReadyToSend(slot);
  c.backed_up = OutputLimits::BackedUp(tcp_.OutputBytes(slot));
  c.selection = tcp_.Session(slot).selection.Items();
  return c;
}

void TSessionCursors::SetSequence(int slot, int32_t seq) { messages_.SetClientSequence(slot, seq); }

void TSessionCursors::Broadcast(int slot, const StreamBatch& batch, std::span<const uint8_t> frame) {
  tcp_.LogSendEvent(slot, batch.name);
  tcp_.QueueStream(slot, frame);
}

void TSessionCursors::Downstream(std::span<const uint8_t> frame) { OnDownstream(frame); }

void TSessionCursors::CatchUp(int slot, const StreamBatch& batch) {
  tcp_.LogSendEvent(slot, batch.name);
  messages_.SendBuffer(tcp_.Connection(slot).session, batch.flag, batch.seq, batch.body, batch.name);
}

void TSessionCursors::Snapshot(int slot, const StreamBatch& batch) {
  messages_.SendBuffer(tcp_.Connection(slot).session, batch.flag, batch.seq, batch.body, batch.name);
}

void TSessionCursors::Flush(int slot) { tcp_.FlushConnection(slot); }

void TSessionCursors::FlowNote(char direction, const std::string& who, int32_t seq, const std::string& name, char flag,
                               size_t length) {
  messages_.FlowNote(direction, who, seq, name, flag, length);
}

void TSessionCursors::LastSentMoved(int32_t last_sent) { WriteSettingInteger("CSeqNo.", last_sent); }
