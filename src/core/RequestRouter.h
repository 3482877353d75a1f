#pragma once
// Every request a client may send, found by the start of its message name,
// and what each does to the client's session. What reaches beyond the
// sessions (the data log, the stream, the trades table) goes through the
// owner's slots.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "net/MsgServer.h"
#include "net/TCPServer.h"
#include "protocol/ClassProcessorMsg.h"
#include "support/Slot.h"

class TRequestRouter {
 public:
  TRequestRouter(TFormTCPServer& tcp, TFormMsgServer& messages) : tcp_(tcp), messages_(messages) {}

  // --- set by the owner ---
  // Ticks a client pushed: (message name, records, arrival).
  Slot<void(const std::string&, std::span<const uint8_t>, std::chrono::steady_clock::time_point)> OnPushedTicks;
  // A subscription with the server's key: (slot, the sequence to start after).
  Slot<void(int, SeqNo)> OnSubscribe;
  // Scrips a client asks to follow; false refuses the whole list.
  Slot<bool(const std::vector<int32_t>&)> OnDepthScrips;
  // Scrips new to a client's selection: (slot, scrips, the request's sequence).
  Slot<void(int, const std::vector<int32_t>&, SeqNo)> OnSelected;
  // The day's trades of a scrip for a client: (slot, scrip, the request's sequence).
  Slot<void(int, int32_t, SeqNo)> OnTradesRequest;
  // A client's info text, for the owner's log.
  Slot<void(const std::string&)> OnClientInfo;

  // Compared without case with the body of a subscription.
  void SetSubscriptionKey(const std::string& key) { subscription_key_ = key; }

  // A complete message from a connected client.
  void Handle(TClientSession& client, const TReceivedMsg& message);
  // A message from the client in the slot, counted already.
  void Route(TClientSession& client, const TReceivedMsg& message);

 private:
  using Handler = void (TRequestRouter::*)(TClientSession& client, const TReceivedMsg& message);
  struct Request {
    const char* prefix;
    Handler handle;
  };
  static const Request kRequests[];
  static const Request kProtocolRequests[];

  static bool Dispatch(TRequestRouter& router, std::span<const Request> table, TClientSession& client,
                       const TReceivedMsg& message);
  void ProtocolRequest(TClientSession& client, const TReceivedMsg& message);
  void ClientInfo(TClientSession& client, const TReceivedMsg& message);
  void PushedTicks(TClientSession& client, const TReceivedMsg& message);
  void BroadcastMode(TClientSession& client, const TReceivedMsg& message);
  void SelectScrip(TClientSession& client, const TReceivedMsg& message);
  void SelectList(TClientSession& client, const TReceivedMsg& message);
  void SelectScrips(TClientSession& client, const TReceivedMsg& message, const std::vector<int32_t>& scrips);
  void ScripTrades(TClientSession& client, const TReceivedMsg& message);
  void Subscribe(TClientSession& client, const TReceivedMsg& message);
  void SetAddress(TClientSession& client, const TReceivedMsg& message);
  void RefuseList(const TReceivedMsg& message);

  TFormTCPServer& tcp_;
  TFormMsgServer& messages_;
  std::string subscription_key_ = "bcast.ticks.";
};
