// Client sessions: the reset on connect and disconnect, and every request a
// client may send.
#include <fmt/printf.h>

#include <algorithm>
#include <cctype>

#include "core/DataPacket.h"
#include "core/W5TickoraMain.h"

namespace {

// Sessions repeat a subscription at most this often; only emptiness matters.
constexpr size_t kMaxSubscriptions = 64;
constexpr size_t kLoggedTextLimit = 255;

// The little-endian integer at a body offset; false when the body is too short.
bool BodyInt(const Bytes& body, size_t at, int32_t& value) {
  if (body.size() < at + 4) return false;
  uint32_t v = 0;
  for (size_t b = 0; b < 4; ++b) v |= static_cast<uint32_t>(body[at + b]) << (8 * b);
  value = static_cast<int32_t>(v);
  return true;
}

std::string BodyText(const TReceivedMsg& message) { return std::string(message.data.begin(), message.data.end()); }

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The body's scrip numbers; only positive numbers name a scrip.
std::vector<int32_t> ScripNumbers(const TReceivedMsg& message, size_t at_most) {
  std::vector<int32_t> scrips;
  int32_t s = 0;
  for (size_t at = 0; scrips.size() < at_most && BodyInt(message.data, at, s); at += 4)
    if (s > 0) scrips.push_back(s);
  return scrips;
}

}  // namespace

const TFormW5TickoraMain::Request TFormW5TickoraMain::kRequests[] = {
    {"protocol.", &TFormW5TickoraMain::ProtocolRequest},
    {"client.info.", &TFormW5TickoraMain::ClientInfo},
    {"bcast.ticks.", &TFormW5TickoraMain::PushedTicks},
    {"scast.ticks.", &TFormW5TickoraMain::PushedTicks},
    {"ncast.ticks.", &TFormW5TickoraMain::PushedTicks},
    {"tickora.bcast.", &TFormW5TickoraMain::BroadcastMode},
    {"tickora.select.scrip.", &TFormW5TickoraMain::SelectScrip},
    {"tickora.select.list.", &TFormW5TickoraMain::SelectList},
    {"ticks.req.scrip.trades.", &TFormW5TickoraMain::ScripTrades},
};

const TFormW5TickoraMain::Request TFormW5TickoraMain::kProtocolRequests[] = {
    {"protocol.subscribe.add.", &TFormW5TickoraMain::Subscribe},
    {"protocol.address.", &TFormW5TickoraMain::SetAddress},
};

void TFormW5TickoraMain::OnClientConnectionChange(const TConnectionRecord& record, bool connected) {
  if (record.slot >= 1 && record.slot <= kSlots) clients_[record.slot]->Reset();
  msg_server_->ResetSlot(record, connected);
}

void TFormW5TickoraMain::HandleClientMessage(int32_t session, const TReceivedMsg& message) {
  const int slot = tcp_server_->FindSlot(session);
  if (slot < 1) return;
  ++tcp_server_->Connection(slot).msgs_in;
  for (const Request& r : kRequests) {
    if (NameMatches(message.name, r.prefix)) {
      (this->*r.handle)(slot, message);
      return;
    }
  }
}

void TFormW5TickoraMain::HandleProtocolMessage(int slot, const TReceivedMsg& message) {
  for (const Request& r : kProtocolRequests) {
    if (NameMatches(message.name, r.prefix)) {
      (this->*r.handle)(slot, message);
      return;
    }
  }
}

void TFormW5TickoraMain::ProtocolRequest(int slot, const TReceivedMsg& message) { HandleProtocolMessage(slot, message); }

void TFormW5TickoraMain::Subscribe(int slot, const TReceivedMsg& message) {
  const std::string body = BodyText(message);
  if (Lower(body) != subscription_key_) return;
  auto& subscriptions = msg_server_->Subscriptions(slot);
  if (subscriptions.size() < kMaxSubscriptions) subscriptions.push_back(body);
  msg_server_->FlowNote('I', body, message.seq_no, message.name, message.body_format, message.data.size());

  // Worked in 64 bits: a requested -2147483648 has no 32-bit magnitude.
  const int64_t r = message.seq_no;
  const int64_t first_less_one = static_cast<int64_t>(memory_log_->FirstSeq()) - 1;
  int64_t c;
  if (table_log_->RecordCount() == 0) c = last_sent_;
  else if (r >= 0) c = std::min<int64_t>(last_sent_, std::max(first_less_one, r));
  else c = std::max(first_less_one, static_cast<int64_t>(last_sent_) - 1 + r);
  if (c != r)
    msg_server_->FlowNote('I', body, message.seq_no, fmt::sprintf("Changed to %d", c), message.body_format,
                          message.data.size());
  msg_server_->SetClientSequence(slot, static_cast<int32_t>(c));
}

void TFormW5TickoraMain::SetAddress(int slot, const TReceivedMsg& message) {
  tcp_server_->Connection(slot).address = BodyText(message).substr(0, 64);
}

void TFormW5TickoraMain::ClientInfo(int slot, const TReceivedMsg& message) {
  const std::string text = BodyText(message);
  tcp_server_->Connection(slot).address = text.substr(0, 64);
  Log().AddStamped(text.substr(0, kLoggedTextLimit));
  tcp_server_->WriteStats(slot, "Client Info");
}

void TFormW5TickoraMain::PushedTicks(int, const TReceivedMsg& message) {
  table_log_->StoreTickBatch(message.name, message.data.data(), message.data.size());
  if (static_cast<int64_t>(memory_log_->LastSeqNo()) - last_sent_ > kImmediateFanOut) fan_out_timer_.RunNow();
}

void TFormW5TickoraMain::BroadcastMode(int slot, const TReceivedMsg& message) {
  int32_t mode = 0;
  if (BodyInt(message.data, 0, mode)) clients_[slot]->broadcast_mode = mode;
}

void TFormW5TickoraMain::SelectScrip(int slot, const TReceivedMsg& message) {
  const std::vector<int32_t> scrip = ScripNumbers(message, 1);
  if (scrip.empty()) return;
  memory_log_->AddDepthScrip(scrip[0]);
  TRTClient& client = *clients_[slot];
  if (!client.selected_scrips.AddIfNew(scrip[0])) return;
  memory_log_->AppendScripRecords(scrip[0], client.reply_stream);
  SendSelection(slot, client, message.seq_no, false);
}

void TFormW5TickoraMain::SelectList(int slot, const TReceivedMsg& message) {
  const std::vector<int32_t> scrips = ScripNumbers(message, SIZE_MAX);
  if (scrips.empty()) return;
  Bytes stream(scrips.size() * 4);
  for (size_t i = 0; i < scrips.size(); ++i)
    for (size_t b = 0; b < 4; ++b) stream[i * 4 + b] = static_cast<uint8_t>(static_cast<uint32_t>(scrips[i]) >> (8 * b));
  memory_log_->AddDepthScrips(stream.data(), stream.size());
  TRTClient& client = *clients_[slot];
  for (const int32_t s : scrips)
    if (client.selected_scrips.AddIfNew(s)) memory_log_->AppendScripRecords(s, client.reply_stream);
  SendSelection(slot, client, message.seq_no, true);
}

void TFormW5TickoraMain::SendSelection(int slot, TRTClient& client, SeqNo seq_no, bool compress) {
  if (client.reply_stream.empty()) return;
  const int32_t session = tcp_server_->Connection(slot).session;
  const std::string name = subscription_key_ + "s.";
  if (compress) msg_server_->SendStream(session, kFormatRaw, seq_no, client.reply_stream, name);
  else msg_server_->SendBuffer(session, kFormatRaw, seq_no, client.reply_stream, name);
  client.reply_stream.clear();
}

void TFormW5TickoraMain::ScripTrades(int slot, const TReceivedMsg& message) {
  if (tcp_server_->OutputBytes(slot) >= kBackedUp) return;
  int32_t scrip = 0;
  if (!BodyInt(message.data, 0, scrip)) return;
  const TConnectionRecord& connection = tcp_server_->Connection(slot);
  tick_rebuild_->Log().AddStamped(fmt::sprintf("scripno %d  %s", scrip, connection.remote_ip));

  TDataPacket packet;
  packet.coding = 'L';
  packet.Reset();
  const int records = tick_rebuild_->Trades().ReadTradesForScrip(scrip, packet.body);
  if (records <= 0) return;
  const size_t bytes = packet.body.size();
  tick_rebuild_->Log().AddStamped(fmt::sprintf("records %d size %d", records, bytes));
  ++requests_served_;
  response_bytes_ += static_cast<double>(bytes);

  packet.Finish();
  msg_server_->SendStream(connection.session, packet.compressed ? kFormatLzo : kFormatRaw, message.seq_no,
                          packet.body, fmt::sprintf("ticks.reply.scrip.trades.%d", scrip));
}
