#pragma once
// The NSE cash-market broadcast: framing from TNSEPacketParser, then the
// cash messages by transaction code. Market pictures and indices go to the
// cash tick builder; field updates and market status to the Tick6 receiver.
#include <cstdint>
#include <span>
#include <vector>
#include <string>

#include "parsers/NSECMStructures.h"
#include "parsers/NSEDispatch.h"
#include "parsers/NSEPacketFraming.h"
#include "support/Slot.h"
#include "ticks/NSECM2Tick6.h"
#include "ticks/NSEMarketPicture.h"
#include "ticks/ScripIdentity.h"

class TFormParserNSECM : public TNSEPacketParser {
 public:
  static constexpr int kMarketType = 4;
  // The codes the cash feed knows (each has its message counter).
  static const std::vector<int>& KnownCodes();

  TFormParserNSECM();
  ~TFormParserNSECM() override;

  // Converted records, by address; the receiver copies them.
  Slot<void(const TNSEMarketPicture&)> OnMarketPicture;
  Slot<void(const TNSEIndexRecord&)> OnIndex;
  // ("NSE", "datapacket.over.") after every block.
  Slot<void(const std::string&, const std::string&)> OnSignal;
  TFieldUpdateSlot OnFieldUpdate;
  TMarketStatusSlot OnMarketStatus;

  bool MarketOpen() const { return market_open_; }
  // Index records whose name has no scrip number: dropped.
  uint64_t UnknownIndices() const { return unknown_indices_.Count(); }

 protected:
  void ParseMessage(const TNSEMessageHeader& header, std::span<const uint8_t> data, TDateTime receive_time) override;
  void BlockDone() override;

 private:
  void GeneralMessage(std::span<const uint8_t> data);
  void MarketStatus(int16_t code, std::span<const uint8_t> data, TDateTime receive_time);
  void AuctionStatus(std::span<const uint8_t> data);
  void MarketByPrice(std::span<const uint8_t> data);
  void Indices(std::span<const uint8_t> data, TDateTime receive_time);
  void IndustryIndices(std::span<const uint8_t> data);
  void Ticker(std::span<const uint8_t> data);
  void MarketWatch(std::span<const uint8_t> data);
  void MarketPictureFields(const TNSEMBPRecordWire& r, TDateTime time);
  void IndexFields(const TNSEIndexWire& r, int32_t field_token, TDateTime time);
  void Field(int32_t token, std::string_view code, int64_t value, TDateTime time, char source, const void* record) {
    OnFieldUpdate('N', token, code, value, time, source, record);
  }

  bool market_open_ = false;
  TUnknownIndexNote unknown_indices_;
  TNSEDispatch routes_;
};
