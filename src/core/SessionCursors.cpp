#include "core/SessionCursors.h"

#include "net/OutputLimits.h"
#include "support/UtilsRegistry.h"

int TSessionCursors::Slots() const { return tcp_.MUsers(); }

StreamCursor TSessionCursors::Cursor(int slot) const {
  StreamCursor c;
  c.connected = tcp_.Connected(slot);
  if (!c.connected) return c;
  const TClientSession& client = tcp_.Session(slot);
  c.seq = client.client_sequence;
  c.subscribed = !client.subscriptions.empty();
  c.ready = tcp_.ReadyToSend(slot);
  c.backed_up = OutputLimits::BackedUp(tcp_.OutputBytes(slot));
  c.selection = client.selection.Items();
  return c;
}

void TSessionCursors::SetSequence(int slot, int32_t seq) { tcp_.Session(slot).client_sequence = seq; }

void TSessionCursors::Broadcast(int slot, const StreamBatch& batch, std::span<const uint8_t> frame) {
  tcp_.LogSendEvent(slot, batch.name);
  tcp_.QueueStream(slot, frame);
}

void TSessionCursors::Downstream(std::span<const uint8_t> frame) { OnDownstream(frame); }

void TSessionCursors::CatchUp(int slot, const StreamBatch& batch) {
  tcp_.LogSendEvent(slot, batch.name);
  messages_.SendBuffer(tcp_.Session(slot), batch.flag, batch.seq, batch.body, batch.name);
}

void TSessionCursors::Snapshot(int slot, const StreamBatch& batch) {
  messages_.SendBuffer(tcp_.Session(slot), batch.flag, batch.seq, batch.body, batch.name);
}

void TSessionCursors::Flush(int slot) { tcp_.FlushConnection(slot); }

void TSessionCursors::FlowNote(char direction, const std::string& who, int32_t seq, const std::string& name, char flag,
                               size_t length) {
  messages_.FlowNote(direction, who, seq, name, flag, length);
}

void TSessionCursors::LastSentMoved(int32_t last_sent) { WriteSettingInteger("CSeqNo.", last_sent); }
