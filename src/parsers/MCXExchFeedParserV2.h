#pragma once
// The MCX exchange feed parser: at most three compressed packets per block,
// each inflated and cut into messages; market-by-price messages become
// usable market pictures (exchange 'M') and open-interest values for the
// MCX tick builder.
#include <cstdint>
#include <span>
#include <string>

#include "parsers/MCXDecompress.h"
#include "parsers/MCXExchFeedStructures.h"
#include "protocol/Sockbuf.h"
#include "support/Component.h"
#include "support/Slot.h"
#include "ticks/IMLStructuresUsable.h"

class TFormParserMCXExchFeed : public Component {
 public:
  static constexpr int32_t kBufferSize = 5120;
  static constexpr int kMaxPasses = 3;
  static constexpr int32_t kIndexTradesFrom = 35700;  // 09:55:00 in seconds

  TFormParserMCXExchFeed();

  // A connection's data callback (source kind and number are not used).
  void ProcessBlock(const std::string& source, int32_t source_no, TDateTime time, const uint8_t* data,
                    int32_t length);

  Slot<void(const TIMLUsableMarketPicture&)> OnMarketPicture;
  // (token, open interest, date-time of the data)
  Slot<void(int32_t, int32_t, TDateTime)> OnOpenInterest;

  bool parse_market_by_price = true;  // "Parse Market  By Price ?"
  bool show = true;

  int64_t Blocks() const { return blocks_; }
  int64_t Passes() const { return passes_; }
  int64_t MsgCount() const { return msg_count_; }
  int64_t Packets() const { return packets_; }
  int64_t DecompressionFailures() const { return decompress_failures_; }
  int64_t UnknownCodes() const { return unknown_codes_; }
  int64_t BytesReceived() const { return bytes_; }
  int64_t BytesRejected() const { return rejected_; }
  int32_t LastCode() const { return last_code_; }

 private:
  void ProcessPackets(TDateTime time);
  void UncompressPacket(std::span<const uint8_t> packet);
  void ParseMessages(std::span<const uint8_t> data);
  void MarketByPrice(std::span<const uint8_t> body);
  void LogLine(const std::string& name, const std::string& text);

  TBuffer buffer_;
  TMCXDecompressor decompressor_;
  int32_t pending_ = -1;  // length of the packet whose bytes are awaited
  int64_t blocks_ = 0;
  int64_t passes_ = 0;
  int64_t msg_count_ = 0;
  int64_t packets_ = 0;
  int64_t decompress_failures_ = 0;
  int64_t unknown_codes_ = 0;
  int64_t bytes_ = 0;
  int64_t rejected_ = 0;
  int32_t last_code_ = 0;
  int32_t data_size_ = 0;
  TDateTime last_time_ = 0;
};
