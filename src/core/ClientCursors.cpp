// The client server's slots as the sequenced stream sees them.
#include "core/W5TickoraMain.h"
#include "support/UtilsRegistry.h"

int TFormW5TickoraMain::ClientCursors::Slots() const { return main_.tcp_server_->MUsers(); }

StreamCursor TFormW5TickoraMain::ClientCursors::Cursor(int slot) const {
  StreamCursor c;
  TFormTCPServer& tcp = *main_.tcp_server_;
  c.connected = tcp.Connected(slot);
  if (!c.connected) return c;
  c.seq = main_.msg_server_->ClientSequence(slot);
  c.subscribed = !main_.msg_server_->Subscriptions(slot).empty();
  c.ready = tcp.ReadyToSend(slot);
  c.backed_up = tcp.OutputBytes(slot) >= kBackedUp;
  c.selection = main_.clients_[static_cast<size_t>(slot)]->selected_scrips.Items();
  return c;
}

void TFormW5TickoraMain::ClientCursors::SetSequence(int slot, int32_t seq) {
  main_.msg_server_->SetClientSequence(slot, seq);
}

void TFormW5TickoraMain::ClientCursors::Broadcast(int slot, const StreamBatch& batch, std::span<const uint8_t> frame) {
  main_.tcp_server_->LogSendEvent(slot, batch.name);
  main_.tcp_server_->QueueStream(slot, frame);
}

void TFormW5TickoraMain::ClientCursors::Downstream(std::span<const uint8_t> frame) { main_.downstream_->Send(frame); }

void TFormW5TickoraMain::ClientCursors::CatchUp(int slot, const StreamBatch& batch) {
  main_.tcp_server_->LogSendEvent(slot, batch.name);
  main_.msg_server_->SendBuffer(main_.tcp_server_->Connection(slot).session, batch.flag, batch.seq, batch.body,
                                batch.name);
}

void TFormW5TickoraMain::ClientCursors::Snapshot(int slot, const StreamBatch& batch) {
  main_.msg_server_->SendBuffer(main_.tcp_server_->Connection(slot).session, batch.flag, batch.seq, batch.body,
                                batch.name);
}

void TFormW5TickoraMain::ClientCursors::Flush(int slot) { main_.tcp_server_->FlushConnection(slot); }

void TFormW5TickoraMain::ClientCursors::FlowNote(char direction, const std::string& who, int32_t seq,
                                                 const std::string& name, char flag, size_t length) {
  main_.msg_server_->FlowNote(direction, who, seq, name, flag, length);
}

void TFormW5TickoraMain::ClientCursors::LastSentMoved(int32_t last_sent) { WriteSettingInteger("CSeqNo.", last_sent); }
