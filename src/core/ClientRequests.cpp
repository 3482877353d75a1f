// Client sessions: the reset on connect and disconnect, and every request a
// client may send.
#include <chrono>
#include <algorithm>
#include <fmt/printf.h>

#include <algorithm>
#include <cctype>

#include "core/DataPacket.h"
#include "core/W5TickoraMain.h"
#include "ticks/Tick2Builder.h"

namespace {

// Sessions repeat a subscription at most this often; only emptiness matters.
constexpr size_t kMaxSubscriptions = 64;
constexpr size_t kLoggedTextLimit = 255;
constexpr const char* kTooManyScrips = "Refused: more than 65535 scrips";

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
  if (Lower(body) != stream_->Key()) return;
  auto& subscriptions = msg_server_->Subscriptions(slot);
  if (subscriptions.size() < kMaxSubscriptions) subscriptions.push_back(body);
  msg_server_->FlowNote('I', body, message.seq_no, message.name, message.body_format, message.data.size());
  stream_->Subscribe(slot, message.seq_no, table_log_->RecordCount() == 0);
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
  ingest_->Take(IngestSource::Client, message.data);
}

void TFormW5TickoraMain::BroadcastMode(int slot, const TReceivedMsg& message) {
  int32_t mode = 0;
  if (BodyInt(message.data, 0, mode)) clients_[slot]->broadcast_mode = mode;
}

void TFormW5TickoraMain::SelectScrip(int slot, const TReceivedMsg& message) {
  const std::vector<int32_t> scrip = ScripNumbers(message, 1);
  if (scrip.empty()) return;
  SelectScrips(slot, message, scrip);
}

void TFormW5TickoraMain::SelectList(int slot, const TReceivedMsg& message) {
  // Refused before anything is read: no list may cost more than a full selection.
  if (message.data.size() / 4 > TScripCollection::kMaxCount) {
    msg_server_->FlowNote('I', message.name, message.seq_no, kTooManyScrips, message.body_format, message.data.size());
    return;
  }
  const std::vector<int32_t> scrips = ScripNumbers(message, TScripCollection::kMaxCount);
  if (scrips.empty()) return;
  SelectScrips(slot, message, scrips);
}

void TFormW5TickoraMain::SelectScrips(int slot, const TReceivedMsg& message, const std::vector<int32_t>& scrips) {
  if (!memory_log_->AddDepthScrips(scrips)) {
    msg_server_->FlowNote('I', message.name, message.seq_no, kTooManyScrips, message.body_format, message.data.size());
    return;
  }
  TRTClient& client = *clients_[static_cast<size_t>(slot)];
  std::vector<int32_t> added;
  for (const int32_t s : scrips)
    if (client.selected_scrips.AddIfNew(s)) added.push_back(s);
  stream_->SendSnapshot(slot, added, message.seq_no);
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


std::vector<std::vector<std::string>> TFormW5TickoraMain::ClientRows() const {
  std::vector<std::vector<std::string>> rows;
  for (int slot = 1; slot <= tcp_server_->MUsers(); ++slot) {
    if (!tcp_server_->Connected(slot)) continue;
    const TConnectionRecord& r = tcp_server_->Connection(slot);
    const int32_t seq = msg_server_->ClientSequence(slot);
    const int32_t queued = tcp_server_->OutputBytes(slot);
    const bool ready = tcp_server_->ReadyToSend(slot) && queued < kBackedUp;
    // A feeding or querying client takes no stream: it is never behind.
    const bool streamed = Streamed(slot);
    const double since_take = tcp_server_->SecondsSinceTake(slot);
    rows.push_back({std::to_string(slot), r.remote_ip, r.address, std::to_string(seq),
                    streamed ? std::to_string(std::max<int64_t>(0, static_cast<int64_t>(stream_->LastSent()) - seq)) : "",
                    std::to_string(static_cast<uint32_t>(r.bytes_out)), std::to_string(queued),
                    std::to_string(tcp_server_->KernelQueued(slot)),
                    since_take > 0 ? fmt::sprintf("%.0f s ago", since_take) : "now",
                    slow_clients_[static_cast<size_t>(slot)] ? "SLOW"
                    : ready                                 ? (streamed ? "ready" : "no stream")
                                                            : "backed up"});
  }
  return rows;
}


bool TFormW5TickoraMain::Streamed(int slot) const {
  // A feeding or querying client takes no stream: it is never behind.
  return !msg_server_->Subscriptions(slot).empty() || !clients_[slot]->selected_scrips.Empty();
}


void TFormW5TickoraMain::CheckSlowClients() {
  tcp_server_->SampleTakes();
  for (int slot = 1; slot <= kSlots; ++slot) {
    bool slow = false;
    if (slot <= tcp_server_->MUsers() && tcp_server_->Connected(slot) && Streamed(slot))
      slow = tcp_server_->SecondsSinceTake(slot) >= kSlowClientSeconds || tcp_server_->OutputBytes(slot) >= kBackedUp;
    bool& was = slow_clients_[static_cast<size_t>(slot)];
    if (slow && !was) {
      ++slow_client_events_;
      Log().AddStamped(fmt::sprintf("Client %d (%s) is not taking data: %d bytes queued, %d in the kernel", slot,
                                    tcp_server_->Connection(slot).remote_ip, tcp_server_->OutputBytes(slot),
                                    tcp_server_->KernelQueued(slot)));
    } else if (!slow && was && tcp_server_->Connected(slot)) {
      Log().AddStamped(fmt::sprintf("Client %d takes data again", slot));
    }
    was = slow;
  }
}


void TFormW5TickoraMain::ReportSlowClients(HealthSample& sample) const {
  if (first_activation_pending_ || terminating_) return;
  for (int slot = 1; slot <= kSlots; ++slot) {
    if (!slow_clients_[static_cast<size_t>(slot)] || !tcp_server_->Connected(slot)) continue;
    const std::string who = fmt::sprintf("slot %d %s", slot, tcp_server_->Connection(slot).remote_ip);
    sample.slow_clients.push_back(who);
    sample.Add(HealthLevel::Degraded, fmt::sprintf("client %s not taking data for %.0f s", who,
                                                   tcp_server_->SecondsSinceTake(slot)));
  }
  sample.slow_client_events = slow_client_events_;
}

int TFormW5TickoraMain::BehindCount() const {
  // Served clients below LastSent, and those whose socket has not taken what
  // was queued for them: CUsers leaves the latter out.
  int behind = 0;
  for (int slot = 1; slot <= tcp_server_->MUsers(); ++slot) {
    if (!tcp_server_->Connected(slot)) continue;
    if (!Streamed(slot)) continue;
    if (msg_server_->ClientSequence(slot) < stream_->LastSent() || !tcp_server_->ReadyToSend(slot)) ++behind;
  }
  return behind;
}
