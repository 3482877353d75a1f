#pragma once
// The NCDEX broadcast: the NSE packet framing with NCDEX's values (network
// id 1, 38-byte message headers, plain records of market type 1, up to three
// packets a block, leftovers always dropped), then the NCDEX messages by
// transaction code. Market pictures with their order counts and open
// interest go to the NCDEX tick builder.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "parsers/NCXStructures.h"
#include "parsers/NSEDispatch.h"
#include "parsers/NSEPacketFraming.h"
#include "support/FrameDumpFile.h"
#include "support/Slot.h"

class TFormParserNCX : public TNSEPacketParser {
 public:
  static constexpr int kNetworkId = 1;
  static constexpr int kPlainMarketType = 1;
  // The codes the NCDEX feed knows (each has its message counter).
  static const std::vector<int>& KnownCodes();
  static TNSEFramingRules Rules();

  TFormParserNCX();
  ~TFormParserNCX() override;

  // The picture belongs to the parser: the receiver copies it.
  Slot<void(const TIMLUsableMarketPicture&, const TNCXOrderCounts&)> OnMarketPicture;
  // (token, open interest, exchange time).
  Slot<void(int32_t, int32_t, TDateTime)> OnOpenInterest;
  // ("NCX", "datapacket.over.") after every block.
  Slot<void(const std::string&, const std::string&)> OnSignal;

  // Into the log view and the error dump file.
  void LogLine(const std::string& name, const std::string& text) override;
  TFrameDumpFile& ErrorDump() { return error_dump_; }
  TDateTime ExchangeTime() const { return MessageTime(); }

 protected:
  void ParseMessage(const TNSEMessageHeader& header, std::span<const uint8_t> data, TDateTime receive_time) override;
  void BlockDone() override;

 private:
  void GeneralMessage(std::span<const uint8_t> data);
  void MarketStatus(int16_t code, std::span<const uint8_t> data);
  void OpenInterest(std::span<const uint8_t> data);
  void MarketByPrice(std::span<const uint8_t> data);

  TFrameDumpFile error_dump_;
  TNSEDispatch routes_;
};
