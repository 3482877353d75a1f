#pragma once
// The frame reader of one client slot: bytes of the slot's connection go in,
// every complete message (restored when asked) comes out through OnMessage.
#include <cstdint>
#include <span>

#include "protocol/ClassProcessor.h"
#include "protocol/MsgPacket.h"
#include "support/Slot.h"

class TProcessorPacket : public TProcessor {
 public:
  TProcessorPacket();

  // Feeds the bytes and delivers every message they complete.
  void Receive(const void* data, int32_t length);
  void Receive(std::span<const uint8_t> data);

  // Copied into each message as its source (1..250).
  void SetSlotNumber(int32_t slot) { receiver_.source = slot; }
  int32_t SlotNumber() const { return receiver_.source; }
  // The connection now in the slot, -1 when free; passed with each message.
  int32_t connection_id = -1;
  // Restore "L" bodies; "C" bodies are marked undecodable and passed as they are.
  bool decompress = false;

  // (connection id, message). The message belongs to the processor; its data
  // are emptied once the callback returns.
  Slot<void(int32_t, const TReceivedMsg&)> OnMessage;

  const TReceivedMsg& Message() const { return receiver_.Message(); }

 private:
  void Complete(TReceivedMsg& message);
};
