#pragma once
// What the NSE F&O and currency-futures parsers share beyond the framing:
// the derivatives messages (open interest, ticker with the open-interest
// range, market watch with open interest, the 279-byte general and status
// messages, the 214-byte market by price) and their dispatch. Each feed
// states its names, codes and scales and takes the converted records.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "parsers/NSEDispatch.h"
#include "parsers/NSEFOStructuresMay07.h"
#include "parsers/NSEFieldUpdates.h"
#include "parsers/NSEPacketFraming.h"
#include "support/Slot.h"
#include "ticks/NSECM2Tick6.h"

struct TNSEDerivativesFeed {
  std::string block_prefix;   // "NFO": profiling blocks "NFO.MBP" and the like
  std::string status_prefix;  // "nfo": "nfo.normal.open." and the like
  char field_letter = 'F';    // exchange letter of the field updates
  char status_letter = 'F';   // ... and of the market status calls
  bool show_codes = false;    // "Show" lists the codes of the messages other than 7208
  std::vector<int> ignored_codes;  // taken without a word (7210 always is)
  std::vector<int> known_codes;    // each with its message counter
  TNSEFieldScale scale;
  std::string menu;          // "NSE-FO": the console group of the parser
  std::string save_setting;  // the setting behind "Save Raw ?"
  std::string raw_prefix;    // folder of the raw dumps
  std::string news_file;
};

class TNSEDerivativesParser : public TNSEPacketParser {
 public:
  static constexpr int kMaxMarketWatch = 5;

  TNSEDerivativesParser(std::string name, std::string title, TNSEFramingRules rules, TNSEDerivativesFeed feed);
  ~TNSEDerivativesParser() override;

  // (token, open interest, date-time).
  Slot<void(int32_t, int32_t, TDateTime)> OnOpenInterest;
  TFieldUpdateSlot OnFieldUpdate;
  TMarketStatusSlot OnMarketStatus;

  const TNSEDerivativesFeed& Feed() const { return feed_; }
  uint64_t OpenInterestRecords() const { return oi_records_; }

 protected:
  void ParseMessage(const TNSEMessageHeader& header, std::span<const uint8_t> data, TDateTime receive_time) override;
  // One market-by-price record, after its field updates.
  virtual void MarketPicture(const TNSEFOMBPRecordWire& record, TDateTime message_time) = 0;
  // One ticker record's open interest and the day's range.
  virtual void TickerOpenInterest(int32_t token, int32_t oi, int32_t high, int32_t low, TDateTime time) = 0;

 private:
  void GeneralMessage(std::span<const uint8_t> data);
  void MarketStatus(int16_t code, std::span<const uint8_t> data);
  void OpenInterest(std::span<const uint8_t> data);
  void Ticker(std::span<const uint8_t> data);
  void MarketWatch(std::span<const uint8_t> data);
  void MarketByPrice(std::span<const uint8_t> data);
  void Field(int32_t token, std::string_view code, int64_t value, TDateTime time, char source, const void* record) {
    OnFieldUpdate(feed_.field_letter, token, code, value, time, source, record);
  }

  TNSEDerivativesFeed feed_;
  std::string oi_block_, rr_block_, ticker_block_, mbp_block_;
  TNSEDispatch routes_;
  uint64_t oi_records_ = 0;
};
