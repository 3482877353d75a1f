#include "net/MsgServer.h"

#include <fmt/printf.h>

#include <stdexcept>

#include "protocol/UtilsLZO.h"
#include "support/Clock.h"

static std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

TFormMsgServer::TFormMsgServer() : Component("Messages", "Client Messages") {
  SetMenu("Sending", "Messages");
  SetMetricRole("client_messages");
  for (int slot = 1; slot <= kSlots; ++slot) {
    clients_[slot] = std::make_unique<ClientState>();
    TProcessorPacket& r = clients_[slot]->reader;
    r.SetSlotNumber(slot);
    r.connection_id = slot;
    r.Buffer().SetCapacityLimit(kReaderLimit);
    r.SetMaxDataLength(kMaxDataLength);
    r.OnMessage.Set([this, slot](int32_t id, const TReceivedMsg& m) { OnFrameMessage(slot, id, m); });
  }

  AddSwitch("Show In", show_in_);
  AddSwitch("Show Out", show_out_);
  AddSwitch("Apply", apply_);
  AddField("Template", [this] { return template_; }, [this](const std::string& v) { template_ = v; });
  AddCounter("Messages In", messages_in_, Metric::Total("received_total"));
  AddCounter("Messages Out", messages_out_, Metric::Total("sent_total"));
  AddCounter("Frames Dropped", frames_dropped_, CounterKind::Total);
  AddCounter("Rejected Bytes", [this] { return static_cast<double>(RejectedBytes()); }, CounterKind::Total);
  AddCounter("Undecodable", undecodable_, CounterKind::Total);
  AddCommand("Clear", [this] { Flow().Clear(); });
  Log();  // the component's own log view comes first
  flow_ = &AddLog("Message flow");
  flow_->SetMaxLines(15);
}

TFormMsgServer::ClientState& TFormMsgServer::State(int slot) {
  if (slot < 1 || slot > kSlots) throw std::out_of_range("no client slot " + std::to_string(slot));
  return *clients_[slot];
}

const TFormMsgServer::ClientState& TFormMsgServer::State(int slot) const {
  if (slot < 1 || slot > kSlots) throw std::out_of_range("no client slot " + std::to_string(slot));
  return *clients_[slot];
}

void TFormMsgServer::ConfigureReaders(bool decompress) {
  decompress_ = decompress;
  for (int slot = 1; slot <= kSlots; ++slot) clients_[slot]->reader.decompress = decompress;
}

// ---------------------------------------------------------------- inbound

void TFormMsgServer::ReceiveData(TConnectionRecord& record, std::span<const uint8_t> data) {
  if (record.slot < 1 || record.slot > kSlots) return;
  ClientState& c = *clients_[record.slot];
  c.receiving = true;
  try {
    c.reader.Receive(data);
  } catch (const std::exception& e) {
    Log().AddStamped(fmt::sprintf("%d >", record.slot) + e.what());
  }
  c.receiving = false;
  if (c.reset_pending) ResetReader(c);
}

void TFormMsgServer::OnFrameMessage(int slot, int32_t connection_id, const TReceivedMsg& message) {
  // A message left over from a client that has just gone is not its successor's.
  if (clients_[slot]->reset_pending) return;
  if (decompress_ && (message.undecodable || message.body_format != kFormatRaw)) {
    // No consumer can read it: a tick batch would become garbage records.
    ++undecodable_;
    const char format = message.body_format >= ' ' && message.body_format <= '~' ? message.body_format : '?';
    Log().AddStamped(fmt::sprintf("%d >undecodable body (format %c, %d bytes) in %s: dropped", slot, format,
                                  message.data.size(), message.name));
    return;
  }
  ++messages_in_;
  FlowLine('I', connection_id, message.seq_no, message.name, message.body_format,
           static_cast<size_t>(message.data_length));
  try {
    OnMessage(connection_id, message);
  } catch (const std::exception& e) {
    Log().AddStamped(fmt::sprintf("%d >%s: ", slot, message.name) + e.what());
  }
}

void TFormMsgServer::ResetSlot(const TConnectionRecord& record, bool connected) {
  if (record.slot < 1 || record.slot > kSlots) return;
  ClientState& c = *clients_[record.slot];
  c.subscriptions.clear();
  c.client_sequence = 0;
  c.reader.connection_id = connected ? record.session : -1;
  // Emptying the reader under its own delivery would pull the bytes away
  // from the loop that is reading them: do it when the delivery returns.
  if (c.receiving) c.reset_pending = true;
  else ResetReader(c);
}

void TFormMsgServer::ResetReader(ClientState& c) {
  c.reset_pending = false;
  rejected_before_reset_ += c.reader.RejectedBytes();
  c.reader.Reset();
}

// ---------------------------------------------------------------- outbound

bool TFormMsgServer::SendStream(int32_t session, char flag, SeqNo seq_no, std::span<const uint8_t> body,
                                std::string_view name) {
  std::span<const uint8_t> data = body;
  if (flag == kFormatRaw && body.size() > kCompressAbove && Compress(body, packed_)) {
    data = packed_;
    flag = kFormatLzo;
  }
  packet_.Pack(flag, name, seq_no, frame_, data);
  FlowLine('O', session, seq_no, name, flag, body.size());
  return Send(session);
}

bool TFormMsgServer::SendBuffer(int32_t session, char flag, SeqNo seq_no, std::span<const uint8_t> body,
                                std::string_view name) {
  packet_.Pack(flag, name, seq_no, frame_, body);
  const bool sent = Send(session);
  FlowLine('O', session, seq_no, name, flag, body.size());
  return sent;
}

bool TFormMsgServer::Send(int32_t session) {
  const bool sent = OnSend(session, frame_);
  if (!sent) ++frames_dropped_;
  return sent;
}

void TFormMsgServer::FlowLine(char kind, int32_t session, SeqNo seq_no, std::string_view name, char flag,
                              size_t length) {
  if (kind == 'O') ++messages_out_;
  if (!(kind == 'I' ? show_in_ : show_out_)) return;
  FlowNote(kind, std::to_string(session), seq_no, name, flag, length);
}

void TFormMsgServer::FlowNote(char kind, std::string_view who, SeqNo seq_no, std::string_view name, char flag,
                              size_t length) {
  if (!(kind == 'I' ? show_in_ : show_out_)) return;
  if (apply_ && !NameMatches(name, Trimmed(template_))) return;
  flow_->Add(std::string(1, kind) + " " + FormatDateTime("hh:nn:ss:zzz ", Now()) + " " + std::string(who) + " " +
             fmt::sprintf("%d %s %s %d", seq_no, std::string(name), std::string(1, flag), length));
}

// ---------------------------------------------------------------- per-slot state

int64_t TFormMsgServer::RejectedBytes() const {
  int64_t n = rejected_before_reset_;
  for (int slot = 1; slot <= kSlots; ++slot) n += clients_[slot]->reader.RejectedBytes();
  return n;
}

std::vector<std::string>& TFormMsgServer::Subscriptions(int slot) { return State(slot).subscriptions; }

int32_t TFormMsgServer::ClientSequence(int slot) const { return State(slot).client_sequence; }

void TFormMsgServer::SetClientSequence(int slot, int32_t seq_no) { State(slot).client_sequence = seq_no; }

TProcessorPacket& TFormMsgServer::Reader(int slot) { return State(slot).reader; }
