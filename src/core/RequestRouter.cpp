/*
 * Routes each message from a connected client to a handler chosen by its name, first through the
 * main table and, for names the protocol entry takes, through a second table. Handlers read the
 * body either as text or as little-endian 32-bit integers. They update the session's record,
 * subscriptions or selection, and pass what they accept to the router's On hooks. A refused
 * request is only noted in the message flow log, and a name no table matches is dropped without
 * any reply.
 */
#include "core/RequestRouter.h"

#include <algorithm>
#include <cctype>

#include "net/OutputLimits.h"

namespace {

// Sessions repeat a subscription at most this often; only emptiness matters.
constexpr size_t kMaxSubscriptions = 64;
// ClientInfo hands the hook at most this many characters of its text, while the stored address
// keeps only 64.
constexpr size_t kLoggedTextLimit = 255;
constexpr const char* kTooManyScrips = "Refused: more than 65535 scrips";

// The little-endian integer at a body offset; false when the body is too short.
bool BodyInt(const Bytes& body, size_t at, int32_t& value) {
  if (body.size() < at + 4) return false;
  uint32_t v = 0;
  // Bytes are assembled low first: a body starting 01 02 00 00 gives 513.
  for (size_t b = 0; b < 4; ++b) v |= static_cast<uint32_t>(body[at + b]) << (8 * b);
  // Values above 0x7FFFFFFF come out negative, so ScripNumbers drops them.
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
  // Reading stops after at_most kept numbers or when fewer than 4 bytes remain, so trailing bytes
  // are ignored. Non-positive numbers are skipped and do not count toward at_most.
  for (size_t at = 0; scrips.size() < at_most && BodyInt(message.data, at, s); at += 4)
    if (s > 0) scrips.push_back(s);
  return scrips;
}

}  // namespace

// Dispatch tries entries in this order and the first match wins. Three tick names share one
// handler.
const TRequestRouter::Request TRequestRouter::kRequests[] = {
    {"protocol.", &TRequestRouter::ProtocolRequest},
    {"client.info.", &TRequestRouter::ClientInfo},
    {"bcast.ticks.", &TRequestRouter::PushedTicks},
    {"scast.ticks.", &TRequestRouter::PushedTicks},
    {"ncast.ticks.", &TRequestRouter::PushedTicks},
    {"tickora.bcast.", &TRequestRouter::BroadcastMode},
    {"tickora.select.scrip.", &TRequestRouter::SelectScrip},
    {"tickora.select.list.", &TRequestRouter::SelectList},
    {"ticks.req.scrip.trades.", &TRequestRouter::ScripTrades},
};

const TRequestRouter::Request TRequestRouter::kProtocolRequests[] = {
    {"protocol.subscribe.add.", &TRequestRouter::Subscribe},
    {"protocol.address.", &TRequestRouter::SetAddress},
};

void TRequestRouter::Handle(TClientSession& client, const TReceivedMsg& message) {
  // Messages on a disconnected session are neither counted nor routed.
  if (!client.Connected()) return;
  ++client.record.msgs_in;
  Route(client, message);
}

void TRequestRouter::Route(TClientSession& client, const TReceivedMsg& message) {
  Dispatch(*this, kRequests, client, message);
}

bool TRequestRouter::Dispatch(TRequestRouter& router, std::span<const Request> table, TClientSession& client,
                              const TReceivedMsg& message) {
  for (const Request& r : table) {
    if (NameMatches(message.name, r.prefix)) {
      (router.*r.handle)(client, message);
      return true;
    }
  }
  return false;
}

void TRequestRouter::ProtocolRequest(TClientSession& client, const TReceivedMsg& message) {
  Dispatch(*this, kProtocolRequests, client, message);
}

void TRequestRouter::Subscribe(TClientSession& client, const TReceivedMsg& message) {
  const std::string body = BodyText(message);
  // Only a body equal to the key after lowercasing is accepted, but the stored body keeps its own
  // case. Past 64 entries a subscription is no longer stored, yet it is still noted and still
  // passed to OnSubscribe.
  if (Lower(body) != subscription_key_) return;
  if (client.subscriptions.size() < kMaxSubscriptions) client.subscriptions.push_back(body);
  messages_.FlowNote('I', body, message.seq_no, message.name, message.body_format, message.data.size());
  OnSubscribe(client.Slot(), message.seq_no);
}

void TRequestRouter::SetAddress(TClientSession& client, const TReceivedMsg& message) {
  client.record.address = BodyText(message).substr(0, 64);
}

void TRequestRouter::ClientInfo(TClientSession& client, const TReceivedMsg& message) {
  const std::string text = BodyText(message);
  client.record.address = text.substr(0, 64);
  OnClientInfo(text.substr(0, kLoggedTextLimit));
  tcp_.WriteStats(client.Slot(), "Client Info");
}

void TRequestRouter::PushedTicks(TClientSession&, const TReceivedMsg& message) {
  OnPushedTicks(message.name, message.data, std::chrono::steady_clock::now());
}

void TRequestRouter::BroadcastMode(TClientSession& client, const TReceivedMsg& message) {
  int32_t mode = 0;
  // A body shorter than 4 bytes leaves the mode unchanged, and any value is taken as it is.
  if (BodyInt(message.data, 0, mode)) client.broadcast_mode = mode;
}

void TRequestRouter::SelectScrip(TClientSession& client, const TReceivedMsg& message) {
  // This takes the first positive number: with a body of 0 then 7, scrip 7 is selected.
  const std::vector<int32_t> scrip = ScripNumbers(message, 1);
  if (scrip.empty()) return;
  SelectScrips(client, message, scrip);
}

void TRequestRouter::SelectList(TClientSession& client, const TReceivedMsg& message) {
  // Refused before anything is read: no list may cost more than a full selection.
  if (message.data.size() / 4 > TScripCollection::kMaxCount) {
    RefuseList(message);
    return;
  }
  const std::vector<int32_t> scrips = ScripNumbers(message, TScripCollection::kMaxCount);
  if (scrips.empty()) return;
  SelectScrips(client, message, scrips);
}

void TRequestRouter::SelectScrips(TClientSession& client, const TReceivedMsg& message,
                                  const std::vector<int32_t>& scrips) {
  // When OnDepthScrips refuses, nothing is added, and the refusal note is the same one an
  // oversized list gets.
  if (!OnDepthScrips(scrips)) {
    RefuseList(message);
    return;
  }
  std::vector<int32_t> added;
  // Numbers the selection already holds, or that repeat within the list, are left out. OnSelected
  // is called even when none were added.
  for (const int32_t s : scrips)
    if (client.selection.AddIfNew(s)) added.push_back(s);
  OnSelected(client.Slot(), added, message.seq_no);
}

void TRequestRouter::RefuseList(const TReceivedMsg& message) {
  messages_.FlowNote('I', message.name, message.seq_no, kTooManyScrips, message.body_format, message.data.size());
}

void TRequestRouter::ScripTrades(TClientSession& client, const TReceivedMsg& message) {
  // A request from a client whose output is backed up is dropped without an answer.
  if (OutputLimits::BackedUp(client.out.Queued())) return;
  int32_t scrip = 0;
  // Unlike a selection, the scrip number is not checked to be positive here.
  if (!BodyInt(message.data, 0, scrip)) return;
  OnTradesRequest(client.Slot(), scrip, message.seq_no);
}
