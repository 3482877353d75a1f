#pragma once
// The sequenced data log's table form: every tick enters the log here. Each
// record passes the exchange switches, is normalised, gets its trade side,
// and is compared with the stored record of its key (scrip number and kind
// label); a change takes the next sequence number, is written into the day's
// table "W5RTData"+yymmdd at once, put into the memory log and handed to the
// tick rebuild.
//
// The table's keys, sequence numbers and records are also held in memory,
// so the seek of every tick is a hash lookup; only accepted changes touch
// the file, one record write each, written through so a killed process
// loses nothing it numbered from the table. The day's tick file (the
// rebuild's) gets a batch's records in one write at the batch's end, no
// sync: a process killed inside a batch loses that batch from it alone.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "store/KeyDataMem.h"
#include "store/SeqHighWater.h"
#include "store/Tick2Record.h"
#include "support/Component.h"

class TLogTable;

// What the trade side needs of a scrip's OHLC row (4-decimal fixed point).
struct TSideRates {
  int64_t bid_rate = 0;
  int64_t offer_rate = 0;
  int64_t last_rate = 0;
};

class TFormKeyDataCBNew : public Component {
 public:
  static constexpr int32_t kBseAlwaysScrip = 13456;  // passes "Send BSE" whatever its letter
  static constexpr int32_t kFOAlwaysScrip = 8699;    // passes "Send NSE F O" whatever its letter
  static constexpr int32_t kSecondsTo0855 = 32100;
  // More numbers than any day gives (over 5,000 changes a second for all 24
  // hours): a mark or stored number beyond the day's start plus this is damage.
  static constexpr int32_t kDailySeqBudget = 500'000'000;

  // Opens (creating) the day's table; the memory log is the log's other form
  // and owns the sequence counter. The memory log's table reader is connected here.
  explicit TFormKeyDataCBNew(TFormKeyDataMem& memory);
  ~TFormKeyDataCBNew() override;

  void OpenLog();
  void CloseLog();
  bool IsOpen() const;
  // Records stored out of a stream of 24-byte records (a partial tail is
  // ignored), each through the steps below with no trade side from the
  // OHLC table. The tick rebuild runs the same steps with its own between.
  int32_t StoreTickBatch(const std::string& name, const uint8_t* data, size_t length);

  // One record's steps, in this order; a false ends the record's way.
  // 1. The exchange switches let it through.
  bool ExchangePasses(const Tick2& record) const;
  // 2. Not of a later day; stamped with local time when forced; normalised.
  bool Admit(Tick2& record);
  // 3. A trade's side from the scrip's rates (none known: its letter stays).
  static bool NeedsSide(const Tick2& record) { return record.Kind == 'T' || record.Kind == 'Z'; }
  static bool OpenHighLowTrade(const Tick2& record);
  void DecideTradeSide(Tick2& record, const TSideRates* rates) const;
  // 4. A change of its key: numbered, written into the table and the memory log.
  bool Keep(Tick2& record);
  // A batch of 24-byte records (a partial tail is ignored), each through
  // `store`: the steps above, with whatever its caller runs between them.
  // The number stored.
  template <class Store>
  int32_t StoreEach(std::span<const uint8_t> records, Store&& store) {
    const size_t n = TickCount(records.size());
    BatchBegins(n);
    int32_t fresh = 0;
    // The key table outgrows the caches with a day's scrips: a later tick's
    // cell is fetched while this one is stored.
    constexpr size_t kAhead = 8;
    for (size_t i = 0; i < n; ++i) {
      if (i + kAhead < n) keys_.Prefetch(KeyOf(TickAt(records.data(), records.size(), i + kAhead)));
      Tick2 t = TickAt(records.data(), records.size(), i);
      if (store(t)) ++fresh;
    }
    BatchEnds(n, fresh);
    return fresh;
  }

  bool IsChange(const Tick2& old_record, const Tick2& new_record);
  int32_t RecordCount() const { return static_cast<int32_t>(keys_.size()); }
  int64_t TicksIn() const { return ticks_in_; }
  bool Reindex();

  // Every table record in the order of the tag "Main" (sequence number, data).
  void ForEachRecord(const TFormKeyDataMem::TTableVisitor& visit) const;
  // The stored record of a key, for views and tests.
  bool Find(int32_t scrip, const std::string& label, int32_t& seq, Tick2& data) const;

  // The switches' settings: read at start and when the window is shown,
  // written when it closes and at shut-down.
  void ReadSwitches();
  void WriteSwitches();

  std::string FileName() const { return file_name_; }
  // The largest number the day can sanely have given.
  int32_t SeqCeiling() const;
  // Empty while all is well; otherwise what the operator must see to.
  const std::string& Alarm() const { return alarm_; }
  // Why records are being refused (a full disk, say); empty once one is stored again.
  const std::string& StoreFailure() const { return store_failure_; }

  // Exchange switches, in the order of the window.
  bool send_bse = true, send_nse_cash = true, send_nse_fo = true, send_nse_cur = true, send_mcx = true,
       send_mcx_cur = true, send_ncdex = true, send_forex = true, send_esignal = true;
  bool ignore_bo_qty_changes = true;
  bool ignore_same_ltp = false;
  bool force_local_time = false;
  bool show = false;
  int32_t shown_scrip = 1;

 private:
  struct TKeySlot {
    uint32_t recno;
    int32_t seq;
    Tick2 data;
  };
  // The keys in one flat table (open addressing, at most half full): a
  // tick's lookup touches one cache line, not a node.
  class TKeyMap {
   public:
    TKeySlot* Find(uint64_t key);
    const TKeySlot* Find(uint64_t key) const;
    // Asks for the key's first cell ahead of its Find.
    void Prefetch(uint64_t key) const {
      if (!cells_.empty()) __builtin_prefetch(&cells_[Home(key)]);
    }
    // The key must not be in the map.
    TKeySlot& Insert(uint64_t key, const TKeySlot& slot);
    size_t size() const { return size_; }
    void clear();
    template <class F>
    void ForEach(F&& visit) const {
      for (const Cell& c : cells_)
        if (c.stored_key != 0) visit(c.stored_key - 1, c.slot);
    }

   private:
    struct Cell {
      uint64_t stored_key = 0;  // key + 1; 0 is an empty cell
      TKeySlot slot{};
    };
    // The scrip number is folded into the low bits first: keys are scrip
    // << 16 plus a label that barely varies, and multiplying those alone
    // piles neighbouring scrips into long probe runs.
    size_t Home(uint64_t key) const {
      return static_cast<size_t>(((key ^ (key >> 16)) * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    void Grow();
    std::vector<Cell> cells_;
    size_t size_ = 0;
    int shift_ = 64;
  };
  static uint64_t KeyOf(const Tick2& record);
  static std::string KeyBytes(uint64_t key);

  int32_t TodayTickDay();
  void Normalise(Tick2& record);
  void BatchBegins(size_t records);
  void BatchEnds(size_t records, int32_t fresh);
  // The next number, covered by the high-water mark on disk before it is given.
  int32_t NextSeqNo() {
    const int32_t s = memory_.LastSeqNo() + 1;
    seq_mark_.Cover(s);
    return s;
  }
  void OpenSeqMark();
  void RenumberDamaged();
  void OpenFreshAside(const std::string& path, const std::string& why);
  void RaiseAlarm(const std::string& text);
  void NoteStoreFailure(const std::string& why, const Tick2& record);
  void NoteStoreWorks();
  void Note(const std::string& text);
  void ShowLine(const char* what, const Tick2& record);

  TFormKeyDataMem& memory_;
  std::unique_ptr<TLogTable> table_;
  TSeqHighWater seq_mark_;
  TKeyMap keys_;
  std::string file_name_;
  int start_day_ = 0;
  int64_t today_second_ = -1;
  int32_t today_tick_day_ = 0;
  int32_t batch_records_ = 0;
  int64_t ticks_in_ = 0;  // every record of every batch offered, stored or not
  int32_t batch_new_ = 0;
  int64_t stored_ = 0;
  int64_t errors_ = 0;
  TFrameMemo* refresh_ = nullptr;
  std::vector<uint64_t> damaged_seq_;  // keys whose stored number no day reaches
  bool seq_exhausted_ = false;
  std::string alarm_;
  std::string store_failure_;
  int64_t refused_ = 0;  // records refused since storing last failed
};
