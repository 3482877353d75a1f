#pragma once
// The BSE broadcast parser: cuts each received block into messages, checks
// every header, decodes the message by its code (standard or NFCast layout)
// and hands market pictures, index summaries and ready trade, depth and
// SENSEX ticks to the BSE tick builder. Session changes and news go to the
// news dump, errors and unknown messages to the error dump, VAR
// percentages to the day's "BSEVAR.csv".
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>

#include "parsers/IMLStructures.h"
#include "parsers/ParserProfile.h"
#include "protocol/Sockbuf.h"
#include "support/Component.h"
#include "support/FrameDumpFile.h"
#include "support/Slot.h"
#include "ticks/IMLStructuresUsable.h"
#include "ticks/RealTimeStructures.h"
#include "ticks/ScripIdentity.h"

class TFormParserBSE : public Component {
 public:
  static constexpr int32_t kBufferSize = 5120;
  static constexpr size_t kFlowLines = 10;
  static constexpr int32_t kSensexScrip = 13456;
  static constexpr int32_t kSensexQtyFrom = 32100;  // 08:55:00 in seconds
  static constexpr int32_t kMaxLength = 8000;

  TFormParserBSE();
  ~TFormParserBSE() override;

  // Once, by the server core: the profiling blocks and the dump files.
  void Init();
  // A connection's data callback (source kind and number are not used).
  void ProcessBlock(const std::string& source, int32_t source_no, TDateTime time, const uint8_t* data,
                    int32_t length);
  // "Reset": the buffer only.
  void ResetBuffer();
  // "Reset VAR File".
  std::string ResetVarFile();

  bool use_nfcast = false;  // UseNFCast, set by the server core

  Slot<void(const TIMLUsableMarketPicture&)> OnMarketPicture;
  Slot<void(const TIMLUsableIndex&)> OnIndex;
  Slot<void(const Tick2&)> OnTick;

  // Sets the machine's clock to a local date-time; false with the reason.
  // The default asks the system; tests put a recorder here.
  std::function<bool(TDateTime, std::string*)> set_clock;

  // Switches ("Process", "Show", "Flow Show", "Set system clock").
  bool process = true;
  bool show = false;
  bool flow_show = false;
  bool set_system_clock = false;

  // Counters.
  int64_t BlocksReceived() const { return blocks_; }
  int64_t BytesReceived() const { return bytes_; }
  int64_t BytesRejected() const { return rejected_; }
  int64_t Messages() const { return messages_; }
  int64_t MessagesOf(int32_t code) const;
  int64_t UnknownCodes() const { return unknown_; }
  // Index summaries whose code has no scrip number: dropped.
  uint64_t UnknownIndices() const { return unknown_indices_.Count(); }
  int32_t LastMessageNo() const { return last_msg_no_; }
  int32_t PreviousCode() const { return previous_code_; }
  int32_t LastIndexValue() const { return last_index_; }

  TFrameMemo& FlowView() { return *flow_; }
  TFrameDumpFile& ErrorDump() { return error_dump_; }
  TFrameDumpFile& NewsDump() { return news_dump_; }
  TFrameDumpFile& VarFile() { return var_file_; }

 private:
  void ParseBuffer(TDateTime time);
  void ParseMessage(const iml::THeader& h, std::span<const uint8_t> message, TDateTime time);
  void Trades(TByteReader& r, TDateTime time);
  void Trade(const iml::TTradeRecord& t, TDateTime time);
  void News(TByteReader& r);
  void Rates(TByteReader& r, const TParserProfile& profile);
  void Session(TByteReader& r, const char* what);
  void MarketPictures(const iml::THeader& h, TByteReader& r, bool nfcast, TDateTime time);
  void IndexValue(TByteReader& r, size_t size, char source, TDateTime time);
  void IndexSummaries(TByteReader& r, bool nfcast, TDateTime time);
  void TimeMessage(TByteReader& r);
  void VarMessage(TByteReader& r);
  void Unknown(const iml::THeader& h);
  void RefreshShown();

  void LogFlow(const std::string& text, const std::string& detail);
  void LogError(const std::string& name, const std::string& text);
  void LogNews(const std::string& text);
  void AddFlowLine(const std::string& line);
  std::string HeaderText(const iml::THeader& h) const;
  void CountCode(int32_t code);

  TBuffer buffer_;
  int32_t previous_code_ = 0;
  int32_t last_index_ = 0;
  int64_t blocks_ = 0;
  int64_t bytes_ = 0;
  int64_t rejected_ = 0;
  int64_t messages_ = 0;
  int64_t unknown_ = 0;
  TUnknownIndexNote unknown_indices_;
  int32_t last_msg_no_ = 0;
  int32_t last_msg_name_ = 0;
  int32_t last_block_size_ = 0;
  TDateTime last_block_time_ = 0;
  std::map<int32_t, int64_t> by_code_;
  int64_t other_codes_ = 0;
  bool initialised_ = false;

  TFrameMemo* flow_ = nullptr;
  TFrameDumpFile error_dump_;
  TFrameDumpFile news_dump_;
  TFrameDumpFile var_file_;

  TParserProfile prof_process_{"BSE.Process"}, prof_sensex_{"BSE.Sensex"}, prof_mp_{"BSE.MP"},
      prof_tl_{"BSE.TL"}, prof_open_{"BSE.OpenRates"}, prof_close_{"BSE.CloseRates"};
};

// Whether this process holds the right to set the machine's clock.
bool MaySetMachineClock();
// Asks the system to set its clock to a local date-time; false with the
// reason (on Linux the process needs CAP_SYS_TIME).
bool SetMachineClock(TDateTime local, std::string* error);
