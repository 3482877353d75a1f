#include "store/KeyDataCBNew.h"

#include <fcntl.h>
#include <fmt/printf.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <utility>
#include <cstdio>
#include <cstring>
#include <functional>
#include <cmath>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <vector>

#include "xbase/CBDatabase.h"
#include "xbase/FileLock.h"
#include "support/Clock.h"
#include "support/UtilsDir.h"
#include "support/UtilsRegistry.h"

namespace {

const char* const kLogDirectory = "\\zelvane\\tickora\\";

int64_t Scaled1000(float price) { return std::llround(static_cast<double>(price) * 1000.0); }

}  // namespace

// The day's table: Key (6 bytes), SeqNo, Data (24 bytes), tag "Main" on Key,
// opened exclusively. Failures throw.
class TLogTable {
 public:
  using TVisitor = std::function<void(uint32_t, const uint8_t*, int32_t, const Tick2&)>;

  static std::vector<TFieldDef> Fields() { return {{"Key", 'Z', 6}, {"SeqNo", 'I', 4}, {"Data", 'Z', 24}}; }
  static std::vector<TTagDef> Tags() { return {{"Main", "Key"}}; }

  void Create(const std::string& path) {
    std::string error;
    if (!module_.CreateTable(path, Fields(), Tags(), &error)) throw TTableError("CreateLogTable: " + error);
  }

  // notes: what the open had to mend (an index built anew, a file cut short).
  void Open(const std::string& path, std::vector<std::string>& notes) {
    std::string error;
    const std::vector<TTagDef> tags = Tags();
    table_ = module_.OpenTable(path, TAccessMode::Exclusive, &error, &tags);
    if (!table_) throw TTableError(error);
    if (const std::string note = table_->TruncationNote(); !note.empty())
      notes.push_back(path.substr(path.find_last_of('/') + 1) + ": " + note);
    if (!table_->IndexRebuildReason().empty()) notes.push_back("Index rebuilt: " + table_->IndexRebuildReason());
    if (!table_->HasIndex() && !table_->CreateIndex(WithExtension(path, ".cdx"), Tags(), &error))
      throw TTableError(error);
    table_->SelectTag("Main");
    // A killed writer leaves the index marked as being written, so the next
    // open rebuilds it: its pages can wait for the end of the batch.
    table_->SetIndexWritesDeferred(true);
    key_ = table_->Field("Key");
    seq_ = table_->Field("SeqNo");
    data_ = table_->Field("Data");
    if (!key_ || !seq_ || !data_ || key_->Width() != 6 || data_->Width() != 24) {
      table_.reset();
      throw TTableError(path + " is not a data log table");
    }
  }

  void Close() {
    if (table_) table_->Close();
    table_.reset();
  }
  bool IsOpen() const { return table_ && table_->IsOpen(); }

  void ForEach(const TVisitor& visit) {
    Need();
    const uint32_t n = table_->RecordCount();
    for (uint32_t r = 1; r <= n; ++r) {
      if (!table_->Go(r) || table_->Deleted()) continue;
      const std::string key = key_->Bytes(), data = data_->Bytes();
      visit(r, reinterpret_cast<const uint8_t*>(key.data()), seq_->AsInt(),
            TickAt(reinterpret_cast<const uint8_t*>(data.data()), data.size(), 0));
    }
  }

  // A change of a stored key: SeqNo and Data rewritten in place (they are
  // side by side in the table's layout, so one write of 28 bytes).
  void Update(uint32_t recno, int32_t seq, const Tick2& t) {
    Need();
    uint8_t bytes[4 + tick2::kSize];
    const auto u = static_cast<uint32_t>(seq);
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(u >> (8 * i));
    std::memcpy(bytes + 4, t.Bytes(), tick2::kSize);
    if (data_->Offset() == seq_->Offset() + 4) {
      table_->WriteInPlace(recno, *seq_, bytes);
    } else {
      table_->WriteInPlace(recno, *seq_, std::span<const uint8_t>(bytes, 4));
      table_->WriteInPlace(recno, *data_, std::span<const uint8_t>(bytes + 4, tick2::kSize));
    }
  }

  uint32_t Append(const std::string& key, int32_t seq, const Tick2& t) {
    Need();
    table_->AppendBlank();
    key_->AssignBytes(key);
    seq_->AssignInt(seq);
    data_->AssignBytes(std::string_view(reinterpret_cast<const char*>(t.Bytes()), tick2::kSize));
    return table_->Append();
  }

  void FlushIndex() {
    if (IsOpen()) table_->FlushIndexWrites();
  }

  bool Reindex() {
    Need();
    std::string error;
    if (!table_->Reindex(&error)) throw TTableError(error);
    return true;
  }

 private:
  void Need() const {
    if (!IsOpen()) throw TTableError("the data log table is not open");
  }

  TDataModuleCodeBase module_;
  std::unique_ptr<TCbTable> table_;
  TCbField* key_ = nullptr;
  TCbField* seq_ = nullptr;
  TCbField* data_ = nullptr;
};

TFormKeyDataCBNew::TKeySlot* TFormKeyDataCBNew::TKeyMap::Find(uint64_t key) {
  return const_cast<TKeySlot*>(std::as_const(*this).Find(key));
}

const TFormKeyDataCBNew::TKeySlot* TFormKeyDataCBNew::TKeyMap::Find(uint64_t key) const {
  if (cells_.empty()) return nullptr;
  const size_t mask = cells_.size() - 1;
  for (size_t i = Home(key);; i = (i + 1) & mask) {
    const Cell& c = cells_[i];
    if (c.stored_key == key + 1) return &c.slot;
    if (c.stored_key == 0) return nullptr;
  }
}

TFormKeyDataCBNew::TKeySlot& TFormKeyDataCBNew::TKeyMap::Insert(uint64_t key, const TKeySlot& slot) {
  if ((size_ + 1) * 2 > cells_.size()) Grow();
  const size_t mask = cells_.size() - 1;
  size_t i = Home(key);
  while (cells_[i].stored_key != 0) i = (i + 1) & mask;
  cells_[i] = Cell{key + 1, slot};
  ++size_;
  return cells_[i].slot;
}

void TFormKeyDataCBNew::TKeyMap::Grow() {
  std::vector<Cell> old = std::move(cells_);
  const size_t n = old.empty() ? 1024 : old.size() * 2;
  cells_.assign(n, Cell{});
  shift_ = 64 - std::countr_zero(n);
  size_ = 0;
  for (const Cell& c : old)
    if (c.stored_key != 0) Insert(c.stored_key - 1, c.slot);
}

void TFormKeyDataCBNew::TKeyMap::clear() {
  cells_.clear();
  size_ = 0;
  shift_ = 64;
}

TFormKeyDataCBNew::TFormKeyDataCBNew(TFormKeyDataMem& memory)
    : Component("KeyDataCBNew", "Real-time Data ( CB )"), memory_(memory), table_(std::make_unique<TLogTable>()) {
  SetMetricRole("store");
  AddSwitch("Send BSE", send_bse, [this](bool) { WriteSwitches(); });
  AddSwitch("Send NSE Cash", send_nse_cash, [this](bool) { WriteSwitches(); });
  AddSwitch("Send NSE F O", send_nse_fo, [this](bool) { WriteSwitches(); });
  AddSwitch("Send NSE Cur", send_nse_cur, [this](bool) { WriteSwitches(); });
  AddSwitch("Send MCX", send_mcx, [this](bool) { WriteSwitches(); });
  AddSwitch("Send MCX Cur", send_mcx_cur, [this](bool) { WriteSwitches(); });
  AddSwitch("Send NCDEX", send_ncdex, [this](bool) { WriteSwitches(); });
  AddSwitch("Send Forex", send_forex);
  AddSwitch("Send ESignal", send_esignal);
  AddSwitch("Ignore Bid,Offer Qty Changes ?", ignore_bo_qty_changes, [this](bool) { WriteSwitches(); });
  AddSwitch("Ignore Same LTP Records?", ignore_same_ltp, [this](bool) { WriteSwitches(); });
  AddSwitch("Force Local Time ?", force_local_time);
  AddSwitch("Show", show);
  AddField("Show for ScripNo", [this] { return std::to_string(shown_scrip); },
           [this](const std::string& v) { shown_scrip = std::stoi(v); });
  AddCounter("RTRecords", [this] { return static_cast<double>(RecordCount()); }, Metric::Level("records"));
  AddCounter("Stored", stored_, Metric::Total("stored_records_total"));
  AddCounter("StoreErrors", errors_, Metric::Total("errors_total"));
  AddCounter("SeqMark", [this] { return static_cast<double>(seq_mark_.Mark()); }, Metric::Level("sequence"));
  AddField("Alarm", [this] { return alarm_; });
  AddField("Store failure", [this] { return store_failure_; });
  AddCounter("BatchRecords", batch_records_);
  AddCounter("BatchNew", batch_new_, Metric::Level("batch_new_records"));
  AddCounter("Ticks In", ticks_in_, Metric::Total("ticks_total"));
  AddRate("Ticks In/s", ticks_in_);
  AddRate("Stored/s", stored_);
  AddCommand("Reindex", [this] { Note(Reindex() ? "Reindexed" : "Reindex failed"); });
  Log();
  refresh_ = &AddLog("Refresh");

  memory_.ForEachTableRecord.Set([this](const TFormKeyDataMem::TTableVisitor& visit) { ForEachRecord(visit); });
  start_day_ = SystemClock().Today();
  OpenLog();
}

TFormKeyDataCBNew::~TFormKeyDataCBNew() {
  WriteSwitches();
  CloseLog();
  memory_.ForEachTableRecord.Clear();
}

void TFormKeyDataCBNew::Note(const std::string& text) { Log().AddStamped(text); }

void TFormKeyDataCBNew::OpenLog() {
  CheckOrMakeFullPath(kLogDirectory);
  file_name_ = std::string(kLogDirectory) + "W5RTData" + FormatDateTime("yymmdd", start_day_) + ".dbf";
  keys_.clear();
  damaged_seq_.clear();
  const std::string path = MapPath(file_name_);
  try {
    if (!FileExists(file_name_)) {
      // An index left without its table would refuse the new day's table.
      const std::string cdx = WithExtension(path, ".cdx");
      if (std::remove(cdx.c_str()) == 0) Note("Removed " + cdx + " left without its table");
      table_->Create(path);
    }
    std::vector<std::string> notes;
    try {
      table_->Open(path, notes);
    } catch (const TTableError& e) {
      OpenFreshAside(path, e.what());
    }
    for (const std::string& note : notes) Note(note);
    const int32_t ceiling = SeqCeiling();
    // The key index in memory is built from the records themselves, so it
    // never depends on the state of the index file.
    table_->ForEach([this, ceiling](uint32_t recno, const uint8_t key[6], int32_t seq, const Tick2& data) {
      uint64_t k = 0;
      for (int i = 0; i < 6; ++i) k = k << 8 | key[i];
      if (TKeySlot* had = keys_.Find(k)) {
        if (seq > had->seq) *had = TKeySlot{recno, seq, data};
      } else {
        keys_.Insert(k, TKeySlot{recno, seq, data});
      }
      if (seq < 0 || seq > ceiling) damaged_seq_.push_back(k);
    });
    Note(fmt::sprintf("Opening TL with %d records ", RecordCount()));
  } catch (const std::exception& e) {
    Note(std::string("Cannot open ") + file_name_ + ": " + e.what());
    RaiseAlarm("The data log " + file_name_ + " cannot be opened: nothing is stored");
  }
  OpenSeqMark();
}

// A day log that cannot be opened is kept for inspection under another name
// and the day goes on in a fresh one; the sequence mark beside it still
// keeps the counter above every number the old one holds.
void TFormKeyDataCBNew::OpenFreshAside(const std::string& path, const std::string& why) {
  table_->Close();
  // Held by another program is not damage: leave it where it is.
  for (const std::string& file : {path, WithExtension(path, ".cdx")}) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const bool free = TryWholeFileLock(fd, true);
    ::close(fd);
    if (!free) throw TTableError(why);
  }
  std::string aside;
  for (int n = 1;; ++n) {
    aside = path + ".damaged" + std::to_string(n);
    if (!std::filesystem::exists(aside)) break;
  }
  if (std::rename(path.c_str(), aside.c_str()) != 0)
    throw TTableError(why + "; cannot move it aside: " + std::strerror(errno));
  const std::string cdx = WithExtension(path, ".cdx");
  const std::string cdx_aside = WithExtension(path, ".cdx") + aside.substr(path.size());
  if (std::filesystem::exists(cdx)) std::rename(cdx.c_str(), cdx_aside.c_str());
  RaiseAlarm("The data log was damaged (" + why + "): moved aside to " + aside + ", a fresh one started");
  table_->Create(path);
  std::vector<std::string> notes;
  table_->Open(path, notes);
}

void TFormKeyDataCBNew::RaiseAlarm(const std::string& text) {
  alarm_ = text;
  Note("ALARM: " + text);
}

// One clear line when storing starts failing and one when it works again,
// however many records are refused between them: a line per record would
// bury the first in a view that holds fifty.
void TFormKeyDataCBNew::NoteStoreFailure(const std::string& why, const Tick2& t) {
  if (store_failure_.empty()) {
    store_failure_ = why;
    refused_ = 0;
    Note("ALARM: storing failed (" + why + "): records are refused until it works again; first " + TickToText(t));
  }
  ++refused_;
}

void TFormKeyDataCBNew::NoteStoreWorks() {
  if (store_failure_.empty()) return;
  Note("Storing works again after " + std::to_string(refused_) + " refused records (" + store_failure_ + ")");
  store_failure_.clear();
}

int32_t TFormKeyDataCBNew::SeqCeiling() const {
  const int64_t ceiling = static_cast<int64_t>(DateTimeToTickTime(static_cast<TDateTime>(start_day_))) + kDailySeqBudget;
  return static_cast<int32_t>(std::min<int64_t>(ceiling, std::numeric_limits<int32_t>::max()));
}

// The counter starts above the mark: the memory log's load takes the
// largest of it, the table's numbers and the start time.
void TFormKeyDataCBNew::OpenSeqMark() {
  std::string why;
  if (!seq_mark_.Open(WithExtension(MapPath(file_name_), ".seq"), &why)) Note(why);
  if (seq_mark_.Mark() > SeqCeiling()) {
    Note(fmt::sprintf("Sequence mark %d is beyond what a day reaches (%d): damaged, ignored", seq_mark_.Mark(),
                      SeqCeiling()));
    seq_mark_.Forget();
  }
  memory_.NoteSeqNo(seq_mark_.Mark());
  RenumberDamaged();
}

// A stored number no day reaches would drag the counter to its limit (and
// numbers below zero sort before the day): each such record keeps its data
// and takes a fresh number above the sane ones.
void TFormKeyDataCBNew::RenumberDamaged() {
  if (damaged_seq_.empty()) return;
  const int32_t ceiling = SeqCeiling();
  int32_t highest = DateTimeToTickTime(Now());
  keys_.ForEach([&](uint64_t, const TKeySlot& slot) {
    if (slot.seq >= 0 && slot.seq <= ceiling) highest = std::max(highest, slot.seq);
  });
  memory_.NoteSeqNo(highest);
  const int32_t first = memory_.LastSeqNo() + 1;
  int renumbered = 0;
  try {
    for (const uint64_t key : damaged_seq_) {
      TKeySlot* slot = keys_.Find(key);
      if (!slot || (slot->seq >= 0 && slot->seq <= ceiling)) continue;
      const int32_t s = NextSeqNo();
      table_->Update(slot->recno, s, slot->data);
      slot->seq = s;
      memory_.NoteSeqNo(s);
      ++renumbered;
    }
    Note(fmt::sprintf("%d records held sequence numbers no day reaches: damaged, renumbered from %d", renumbered,
                      first));
  } catch (const std::exception& e) {
    Note(std::string("Renumbering damaged records: ") + e.what());
  }
  damaged_seq_.clear();
}

void TFormKeyDataCBNew::CloseLog() {
  try {
    table_->Close();
  } catch (const std::exception& e) {
    Note(e.what());
  }
}

bool TFormKeyDataCBNew::IsOpen() const { return table_->IsOpen(); }

bool TFormKeyDataCBNew::Reindex() {
  try {
    return table_->Reindex();
  } catch (const std::exception& e) {
    Note(e.what());
    return false;
  }
}

void TFormKeyDataCBNew::ReadSwitches() {
  try {
    send_bse = ReadSettingInteger("RTSendB", 1) != 0;
    send_nse_cash = ReadSettingInteger("RTSendN", 1) != 0;
    send_nse_fo = ReadSettingInteger("RTSendF", 1) != 0;
    send_nse_cur = ReadSettingInteger("RTSendU", 1) != 0;
    send_mcx = ReadSettingInteger("RTSendM", 1) != 0;
    send_mcx_cur = ReadSettingInteger("RTSendC", 1) != 0;
    send_ncdex = ReadSettingInteger("RTSendX", 1) != 0;
    ignore_bo_qty_changes = ReadSettingInteger("IgnoreBOQtyChg", 1) != 0;
    ignore_same_ltp = ReadSettingInteger("IgnoreSameLTP", 0) != 0;
  } catch (const std::exception& e) {
    Note(e.what());
  }
}

void TFormKeyDataCBNew::WriteSwitches() {
  try {
    WriteSettingInteger("RTSendB", send_bse);
    WriteSettingInteger("RTSendN", send_nse_cash);
    WriteSettingInteger("RTSendF", send_nse_fo);
    WriteSettingInteger("RTSendU", send_nse_cur);
    WriteSettingInteger("RTSendM", send_mcx);
    WriteSettingInteger("RTSendC", send_mcx_cur);
    WriteSettingInteger("RTSendX", send_ncdex);
    WriteSettingInteger("IgnoreBOQtyChg", ignore_bo_qty_changes);
    WriteSettingInteger("IgnoreSameLTP", ignore_same_ltp);
  } catch (const std::exception& e) {
    Note(e.what());
  }
}

bool TFormKeyDataCBNew::ExchangePasses(const Tick2& t) const {
  const char e = t.Exchange;
  const int32_t s = t.ScripNo();
  return (send_bse && (e == 'B' || s == kBseAlwaysScrip)) || (send_nse_cash && e == 'N') ||
         (send_nse_fo && (e == 'F' || s == kFOAlwaysScrip)) || (send_nse_cur && e == 'U') ||
         (send_mcx && e == 'M') || (send_mcx_cur && e == 'C') || (send_ncdex && e == 'X') ||
         (send_forex && e == 'Z') || (send_esignal && e == 'E');
}

int32_t TFormKeyDataCBNew::StoreTickBatch(const std::string& /*name*/, const uint8_t* data, size_t length) {
  return StoreEach(std::span<const uint8_t>(data, length), [this](Tick2& t) {
    if (!ExchangePasses(t) || !Admit(t)) return false;
    DecideTradeSide(t, nullptr);
    return Keep(t);
  });
}

void TFormKeyDataCBNew::BatchBegins(size_t records) { refresh_->AddStamped(std::to_string(records)); }

void TFormKeyDataCBNew::BatchEnds(size_t records, int32_t fresh) {
  try {
    table_->FlushIndex();
  } catch (const std::exception& e) {
    ++errors_;
    Note(std::string("Store: index: ") + e.what());
  }
  batch_records_ = static_cast<int32_t>(records);
  ticks_in_ += static_cast<int64_t>(records);
  batch_new_ = fresh;
  refresh_->AddStamped(fmt::sprintf("%d new", fresh));
}

uint64_t TFormKeyDataCBNew::KeyOf(const Tick2& t) {
  // Scrip number most significant byte first, then the first two
  // characters of the kind label: numeric order of the key is the byte
  // order of the table key. The label is made here without a string (this
  // runs for every tick); a level of 10 or more gives its first digit, as
  // the label's text would.
  char a = static_cast<char>(t.Kind), b = ' ';
  switch (t.Kind) {
    case 'T':
      break;
    case 'Q': {
      const uint8_t level = t.GetU8(tick2::kQLevel);
      a = static_cast<char>(t.GetU8(tick2::kQSide));
      b = static_cast<char>('0' + (level >= 100 ? level / 100 : level >= 10 ? level / 10 : level));
      break;
    }
    case '1': case '2': case '3': case '4': case '5':
      a = 'Q';
      b = static_cast<char>(t.Kind);
      break;
    default:
      break;
  }
  return static_cast<uint64_t>(static_cast<uint32_t>(t.ScripNo())) << 16 |
         static_cast<uint64_t>(static_cast<uint8_t>(a)) << 8 | static_cast<uint8_t>(b);
}

int32_t TFormKeyDataCBNew::TodayTickDay() {
  // The day is looked up again only when the clock's second moves on.
  const int64_t second = SystemClock().UnixMs() / 1000;
  if (second != today_second_) {
    today_second_ = second;
    today_tick_day_ = SystemClock().Today() - static_cast<int>(kTickEpoch);
  }
  return today_tick_day_;
}

std::string TFormKeyDataCBNew::KeyBytes(uint64_t key) {
  std::string b(6, '\0');
  for (int i = 5; i >= 0; --i, key >>= 8) b[static_cast<size_t>(i)] = static_cast<char>(key & 0xFF);
  return b;
}

void TFormKeyDataCBNew::Normalise(Tick2& t) {
  if (t.Kind == 'T') t.SetI32(tick2::kTradeQty, 0);
  if (t.Kind == 'C') t.SetI32(11, 0);
  if (t.Kind == 'T' && t.GetU32(tick2::kTradeVolume) == 0) {
    // No volume: the seconds since 08:55:00 of the trade's day, at least 1.
    int64_t since = static_cast<int64_t>(t.TickTime()) - (TickDayStart(t.TickTime()) + kSecondsTo0855);
    if (since == 0) since = 1;
    t.SetU32(tick2::kTradeVolume, static_cast<uint32_t>(since));
  }
}

bool TFormKeyDataCBNew::OpenHighLowTrade(const Tick2& t) {
  if (t.Kind != 'T') return false;
  const char flag = static_cast<char>(t.GetU8(tick2::kTradeFlag));
  return flag == 'O' || flag == 'H' || flag == 'L';
}

void TFormKeyDataCBNew::DecideTradeSide(Tick2& t, const TSideRates* rates) const {
  if (!NeedsSide(t) || !rates) return;
  const TSideRates& r = *rates;
  if (r.bid_rate <= 0 || r.offer_rate <= 0) return;
  const double p = static_cast<double>(t.GetF32(tick2::kTradePrice)) * 10000.0;
  const double d_bid = std::fabs(static_cast<double>(r.bid_rate) - p) / 10000.0;
  const double d_offer = std::fabs(static_cast<double>(r.offer_rate) - p) / 10000.0;
  char side;
  if (d_bid < d_offer) side = 'S';
  else if (d_bid > d_offer) side = 'B';
  else side = static_cast<double>(r.last_rate) > p ? 'S' : 'B';
  t.SetU8(tick2::kTradeFlag, static_cast<uint8_t>(side));
}

void TFormKeyDataCBNew::ShowLine(const char* what, const Tick2& t) {
  if (show && t.ScripNo() == shown_scrip) Note(std::string(what) + TickToText(t));
}

bool TFormKeyDataCBNew::Admit(Tick2& t) {
  if (force_local_time) t.SetTickTime(DateTimeToTickTime(Now()));
  if (TickDay(t.TickTime()) > TodayTickDay()) return false;
  Normalise(t);
  return true;
}

bool TFormKeyDataCBNew::Keep(Tick2& t) {
  try {
    const uint64_t key = KeyOf(t);
    TKeySlot* found = keys_.Find(key);
    if (found && !IsChange(found->data, t)) return false;
    if (memory_.LastSeqNo() == std::numeric_limits<int32_t>::max()) {
      // Never wrap: a number below the others would stop every client.
      if (!seq_exhausted_)
        RaiseAlarm("The sequence counter is at its limit: storing stopped, nothing is overwritten");
      seq_exhausted_ = true;
      ++errors_;
      return false;
    }
    const int32_t s1 = NextSeqNo();
    int32_t s0 = 0;
    uint32_t recno = 0;
    try {
      if (found) {
        s0 = found->seq;
        recno = found->recno;
        table_->Update(found->recno, s1, t);
        found->seq = s1;
        found->data = t;
      } else {
        recno = table_->Append(KeyBytes(key), s1, t);
        keys_.Insert(key, TKeySlot{recno, s1, t});
        ShowLine(" New ", t);
      }
    } catch (...) {
      // The file may hold the number now: never give it again.
      memory_.NoteSeqNo(s1);
      throw;
    }
    // The number is given only once its record is in the table.
    memory_.PutRecord(s0, s1, t, recno);
    ++stored_;
    NoteStoreWorks();
  } catch (const std::exception& e) {
    ++errors_;
    NoteStoreFailure(e.what(), t);
    return false;
  }
  return true;
}

bool TFormKeyDataCBNew::IsChange(const Tick2& old, const Tick2& neu) {
  if (std::memcmp(old.Bytes() + tick2::kKindAt, neu.Bytes() + tick2::kKindAt, 14) == 0) return false;
  const int64_t t_new = neu.TickTime(), t_old = old.TickTime();
  bool change = true;
  switch (neu.Kind) {
    case '1':
      // Only quantities changed within five seconds: not a change.
      if (ignore_bo_qty_changes && t_new < t_old + 5 &&
          Scaled1000(neu.GetF32(tick2::kBidPrice)) == Scaled1000(old.GetF32(tick2::kBidPrice)) &&
          Scaled1000(neu.GetF32(tick2::kOfferPrice)) == Scaled1000(old.GetF32(tick2::kOfferPrice)))
        change = false;
      break;
    case 'X':
      change = t_new >= t_old + 5;
      break;
    case 'T':
      if (neu.GetU32(tick2::kTradeVolume) == old.GetU32(tick2::kTradeVolume)) change = false;
      else if (neu.ScripNo() == shown_scrip || t_new >= t_old + 5) change = true;
      else if (t_new / 5 == t_old / 5 && ignore_same_ltp)
        change = Scaled1000(neu.GetF32(tick2::kTradePrice)) != Scaled1000(old.GetF32(tick2::kTradePrice));
      break;
    default:
      break;
  }
  if (change) {
    ShowLine(" Old ", old);
    ShowLine(" New ", neu);
  }
  return change;
}

void TFormKeyDataCBNew::ForEachRecord(const TFormKeyDataMem::TTableVisitor& visit) const {
  std::vector<std::pair<uint64_t, const TKeySlot*>> order;
  order.reserve(keys_.size());
  keys_.ForEach([&order](uint64_t key, const TKeySlot& slot) { order.emplace_back(key, &slot); });
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, slot] : order) visit(slot->seq, slot->data);
}

bool TFormKeyDataCBNew::Find(int32_t scrip, const std::string& label, int32_t& seq, Tick2& data) const {
  if (label.size() < 2) return false;
  const uint64_t key = static_cast<uint64_t>(static_cast<uint32_t>(scrip)) << 16 |
                       static_cast<uint64_t>(static_cast<uint8_t>(label[0])) << 8 | static_cast<uint8_t>(label[1]);
  const TKeySlot* slot = keys_.Find(key);
  if (!slot) return false;
  seq = slot->seq;
  data = slot->data;
  return true;
}
