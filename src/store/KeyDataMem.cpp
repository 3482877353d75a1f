/*
 * Keeps the sequenced log in memory as a vector of entries in ascending sequence order, with a
 * parallel vector of key numbers and a key-to-position index (1-based, 0 for none) for finding a
 * key's current entry quickly. PutRecord advances the counter, flags the key's previous entry as
 * removed and appends the new one; flagged entries are dropped later in one compaction. Readers
 * find a starting number by binary search and walk forward, skipping removed entries. Depth marks
 * on entries decide whether quotes above level 1 are broadcast.
 */
#include "store/KeyDataMem.h"

#include <fmt/printf.h>

#include <algorithm>
#include <new>
#include <unordered_map>

#include "support/Clock.h"

namespace {

// A depth quote ('Q') whose level byte is above 1; such entries go out only with five levels on or
// a flagged scrip.
bool IsDepthAbove1(const Tick2& t) { return t.Kind == 'Q' && t.GetU8(tick2::kQLevel) > 1; }

// Takes length/4 little-endian 32-bit scrip numbers, assembled byte by byte so neither alignment
// nor host byte order matters; a trailing 1 to 3 bytes are ignored.
std::vector<int32_t> ScripList(const uint8_t* data, size_t length) {
  std::vector<int32_t> out(length / 4);
  for (size_t i = 0; i < out.size(); ++i) {
    const uint8_t* p = data + 4 * i;
    out[i] = static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                  static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
  }
  return out;
}

}  // namespace

// Both parallel vectors are reserved together so their first appends don't reallocate. The
// keep-all switch can only be used while keep_all_enabled_ is set.
TFormKeyDataMem::TFormKeyDataMem() : Component("KeyDataMem", "Real-time Data ( Mem)") {
  SetMetricRole("log");
  entries_.reserve(kInitialCapacity);
  entry_keys_.reserve(kInitialCapacity);
  AddSwitch("Keep All Trade Records ? ", [this] { return keep_all_trades_; },
            [this](bool on) { keep_all_trades_ = on; }, [this] { return keep_all_enabled_; });
  AddSwitch("Show", show);
  AddField("ScripNo", [this] { return std::to_string(shown_scrip); },
           [this](const std::string& v) { shown_scrip = std::stoi(v); });
  AddCounter("RTRecords", [this] { return static_cast<double>(EntryCount()); }, Metric::Level("keys"));
  AddCounter("SeqNo", last_seq_, Metric::Level("sequence"));
  AddRate("Changes/s", last_seq_);
  AddCounter("BOCount", [this] { return static_cast<double>(depth_set_.size()); }, Metric::Level("depth_keys"));
  AddCommand("Sort Datalist by SeqNo", [this] { SortBySeqNo(); });
  AddCommand("Sort Datalist by Scrip", [this] { SortByScrip(); });
  AddCommand("Show", [this] { ShowCommand(); });
  AddCommand("Read", [this] { ReadCommand(); });
  Log();
  refresh_ = &AddLog("Refresh");
}

void TFormKeyDataMem::Load() {
  Log().AddStamped("Reading");
  size_t count = 0;
  int32_t highest = 0;
  // Records come in key order; one sort afterwards is cheaper than ordered inserts.
  ForEachTableRecord([&](int32_t seq, const Tick2& r) {
    try {
      // A zero open-interest record is not listed, but its number still counts toward the highest.
      if (!(r.Kind == 'I' && r.GetI32(tick2::kOpenInt) == 0)) {
        entries_.push_back({seq, r, NewKeyDepth(r.ScripNo())});
        entry_keys_.push_back(0);
      }
    } catch (const std::bad_alloc&) {
      // A failed allocation loses only that entry; the load goes on.
      Log().AddStamped(fmt::sprintf("Out of memory at %d", seq));
    }
    highest = count == 0 ? seq : std::max(highest, seq);
    ++count;
  });
  if (count > 0) {
    Log().AddStamped(fmt::sprintf("%d Records read", static_cast<int>(count)));
    // Sorting also compacts and rebuilds the key positions.
    SortBySeqNo();
  }
  // Every number in the table was given, whether or not its entry is kept;
  // the counter already holds the high-water mark of numbers given. A new
  // day numbers from the start time, above every earlier day's numbers.
  last_seq_ = std::max({last_seq_, highest, DateTimeToTickTime(Now())});
}

// old_seq <= 0 means the key is new. Example: a key listed at 500 changes and gets 731; the
// counter moves to 731, entry 500 is flagged removed and 731 is appended with 500's depth flag.
void TFormKeyDataMem::PutRecord(int32_t old_seq, int32_t new_seq, const Tick2& record, uint32_t key) {
  // The counter follows every number given, also when no entry is kept for it.
  if (new_seq >= last_seq_) last_seq_ = new_seq;
  // Same rule as Load: a new key's first zero open-interest record is not listed.
  if (record.Kind == 'I' && old_seq <= 0 && record.GetI32(tick2::kOpenInt) == 0) return;

  uint8_t depth = 0;
  if (old_seq > 0) {
    // With keep-all on, every change of a trade or open-interest key adds an entry and the earlier
    // ones stay listed.
    const bool keep_old = keep_all_trades_ && (record.Kind == 'T' || record.Kind == 'I');
    if (!keep_old) RemoveEntry(old_seq, key, depth);
  } else {
    depth = NewKeyDepth(record.ScripNo());
  }
  try {
    // On failure the counter has already moved and the old entry is gone, so the number is simply
    // absent.
    Append({new_seq, record, depth}, key);
  } catch (const std::bad_alloc&) {
    Log().AddStamped(fmt::sprintf("Out of memory: %d is missing from the list", new_seq));
    return;
  }
  if (show && record.ScripNo() == shown_scrip) Log().AddStamped(TickToText(record));
}

void TFormKeyDataMem::Append(const TKeyDataEntry& e, uint32_t key) {
  // Both vectors grow together by half, at least to kInitialCapacity, one slot before full.
  // Example: capacity 1000 at size 999 reserves 1500.
  if (entries_.size() + 1 >= entries_.capacity()) {
    const size_t capacity = std::max<size_t>(kInitialCapacity, (entries_.capacity() * 3 + 1) / 2);
    entries_.reserve(capacity);
    entry_keys_.reserve(capacity);
  }
  // Positions are 1-based, so a key's zero cell means no entry is indexed.
  if (key >= key_position_.size()) key_position_.resize(std::max<size_t>(key + 1, key_position_.size() * 3 / 2));
  // The usual case: the number is not below the last, so order holds by pushing at the end.
  if (entries_.empty() || entries_.back().SeqNo <= e.SeqNo) {
    entries_.push_back(e);
    entry_keys_.push_back(key);
    if (key != 0) key_position_[key] = static_cast<uint32_t>(entries_.size());
    return;
  }
  // Never in normal running (numbers only grow); kept ordered for the readers.
  const auto at = std::upper_bound(entries_.begin(), entries_.end(), e.SeqNo,
                                   [](int32_t s, const TKeyDataEntry& x) { return s < x.SeqNo; });
  // upper_bound puts it after equal numbers; every later entry shifts, so all positions are
  // rebuilt.
  entry_keys_.insert(entry_keys_.begin() + (at - entries_.begin()), key);
  entries_.insert(at, e);
  IndexPositions();
}

void TFormKeyDataMem::IndexPositions() {
  // Ascending order: a key's last entry is its newest.
  std::fill(key_position_.begin(), key_position_.end(), 0);
  for (size_t i = 0; i < entries_.size(); ++i)
    if (entry_keys_[i] != 0 && !Removed(entries_[i])) key_position_[entry_keys_[i]] = static_cast<uint32_t>(i + 1);
}

// Index of the first entry, removed or not, numbered at least seq; entries_.size() when there is
// none.
size_t TFormKeyDataMem::FindFirstAtLeast(int32_t seq) const {
  const auto at = std::lower_bound(entries_.begin(), entries_.end(), seq,
                                   [](const TKeyDataEntry& x, int32_t s) { return x.SeqNo < s; });
  return static_cast<size_t>(at - entries_.begin());
}

bool TFormKeyDataMem::RemoveEntry(int32_t seq, uint32_t key, uint8_t& depth) {
  size_t i = 0;
  const uint32_t known = key != 0 && key < key_position_.size() ? key_position_[key] : 0;
  // The indexed position is trusted only if that entry still has this number and is live.
  if (known != 0 && known <= entries_.size() && entries_[known - 1].SeqNo == seq && !Removed(entries_[known - 1])) {
    i = known - 1;
  } else {
    // Searched from the end: the newest entry of that number.
    size_t j = static_cast<size_t>(std::upper_bound(entries_.begin(), entries_.end(), seq,
                                                    [](int32_t s, const TKeyDataEntry& x) { return s < x.SeqNo; }) -
                                   entries_.begin());
    while (j > 0 && entries_[j - 1].SeqNo == seq && Removed(entries_[j - 1])) --j;
    // Not found: false, and depth is left as the caller set it.
    if (j == 0 || entries_[j - 1].SeqNo != seq) return false;
    i = j - 1;
  }
  TKeyDataEntry& e = entries_[i];
  depth = e.Depth & kDepthFlag;
  e.Depth |= kRemoved;
  ++removed_;
  // Compacts once more than 4096 are removed and they exceed a quarter of EntryCount(). Example:
  // 20,000 entries and 5,001 removed gives 20,004 > 20,000.
  if (removed_ > 4096 && removed_ * 4 > EntryCount()) Compact();
  return true;
}

void TFormKeyDataMem::Compact() {
  // Live entries slide down in order, keys in step; indexes shift, so positions are rebuilt.
  size_t out = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (Removed(entries_[i])) continue;
    entries_[out] = entries_[i];
    entry_keys_[out] = entry_keys_[i];
    ++out;
  }
  entries_.resize(out);
  entry_keys_.resize(out);
  removed_ = 0;
  IndexPositions();
}

// p is in and out: it ends at the number of the last entry passed, written or not. Stops at upto
// when upto is positive, or at the first time change once more than max_count entries were
// examined.
void TFormKeyDataMem::ReadRange(int32_t& p, TickStream& stream, int32_t max_count, int32_t upto,
                                const std::function<bool(const TKeyDataEntry&)>& written_if) {
  const char* reason = "EOF";
  int32_t examined = 0, written = 0, previous_time = 0;
  for (size_t i = FindFirstAtLeast(p); i < entries_.size(); ++i) {
    const TKeyDataEntry& e = entries_[i];
    if (Removed(e)) continue;
    const int32_t s = e.SeqNo;
    if (upto > 0 && s > upto) {
      reason = "Upto";
      break;
    }
    const int32_t time = e.Record.TickTime();
    if (s >= p) {
      ++examined;
      // A group of entries with the same time is never split.
      if (time != previous_time && examined > max_count) {
        reason = "Max";
        break;
      }
    }
    if (written_if(e)) {
      AppendTick(stream, e.Record);
      ++written;
    }
    p = s;
    previous_time = time;
  }
  // Logs examined, written and why the walk stopped.
  refresh_->AddStamped(fmt::sprintf("%d %d %s", examined, written, reason));
}

void TFormKeyDataMem::ReadFrom(int32_t& p, TickStream& stream, int32_t max_count, int32_t upto) {
  // Quotes go in catch-up too: the list holds only each key's latest entry,
  // so an old quote is still the scrip's current one.
  ReadRange(p, stream, max_count, upto, [this](const TKeyDataEntry& e) { return Broadcasts(e); });
}

bool TFormKeyDataMem::Broadcasts(const TKeyDataEntry& e) const {
  // Only an unflagged depth quote above level 1 is held back, and only while five levels are off.
  return !(IsDepthAbove1(e.Record) && !five_levels_ && !(e.Depth & kDepthFlag));
}

// Returns the last live number passed within upto, including entries not broadcast, so the caller
// can go on past them; max_count limits visits only, and `after` comes back when nothing is
// passed.
int32_t TFormKeyDataMem::VisitBroadcastEntries(int32_t after, int32_t upto, size_t max_count,
                                               const std::function<void(int32_t, const Tick2&)>& visit) const {
  int32_t last = after;
  size_t count = 0;
  for (size_t i = FindFirstAtLeast(after + 1); i < entries_.size() && count < max_count; ++i) {
    const TKeyDataEntry& e = entries_[i];
    if (Removed(e)) continue;
    if (e.SeqNo > upto) break;
    last = e.SeqNo;
    if (!Broadcasts(e)) continue;
    visit(e.SeqNo, e.Record);
    ++count;
  }
  return last;
}

void TFormKeyDataMem::ReadSelectedFrom(std::span<const int32_t> scrips, int32_t& p, int32_t upto, int32_t max_count,
                                       TickStream& stream) {
  // The stream is cleared, so it holds only this run's records.
  stream.clear();
  // A client's selection comes sorted; sorting it here on every broadcast
  // would cost a long list milliseconds per run.
  std::vector<int32_t> copy;
  std::span<const int32_t> sorted = scrips;
  if (!std::is_sorted(scrips.begin(), scrips.end())) {
    copy.assign(scrips.begin(), scrips.end());
    std::sort(copy.begin(), copy.end());
    sorted = copy;
  }
  // The span points either into the caller's sorted list or into copy, both alive for the whole
  // call.
  ReadRange(p, stream, max_count, upto, [sorted](const TKeyDataEntry& e) {
    return std::binary_search(sorted.begin(), sorted.end(), e.Record.ScripNo());
  });
}

// 0 when no live entry remains.
int32_t TFormKeyDataMem::FirstSeq() const {
  for (const auto& e : entries_)
    if (!Removed(e)) return e.SeqNo;
  return 0;
}

int32_t TFormKeyDataMem::LastEntrySeq() const {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
    if (!Removed(*it)) return it->SeqNo;
  return 0;
}

bool TFormKeyDataMem::AddDepthScrip(int32_t scrip) {
  // A scrip already present counts as added; a full set refuses new ones.
  if (InDepthSet(scrip)) return true;
  if (depth_set_.size() >= kMaxDepthScrips) return false;
  depth_set_.insert(scrip);
  MarkDepth(scrip);
  return true;
}

bool TFormKeyDataMem::AddDepthScrips(std::span<const int32_t> scrips) {
  // All or nothing: only scrips not yet present are counted, a repeat once; if they would pass
  // kMaxDepthScrips, nothing is added. Example: limit 100, 98 present, three new gives false.
  std::unordered_set<int32_t> added;
  for (int32_t s : scrips)
    if (!InDepthSet(s)) {
      added.insert(s);
      if (depth_set_.size() + added.size() > kMaxDepthScrips) return false;
    }
  if (added.empty()) return true;
  depth_set_.insert(added.begin(), added.end());
  // One pass over the list for all new scrips.
  for (auto& e : entries_)
    if (!Removed(e) && IsDepthAbove1(e.Record) && added.count(e.Record.ScripNo())) e.Depth |= kDepthFlag;
  return true;
}

bool TFormKeyDataMem::AddDepthScrips(const uint8_t* data, size_t length) {
  return AddDepthScrips(ScripList(data, length));
}

void TFormKeyDataMem::MarkDepth(int32_t scrip) {
  // Marks only live depth quotes above level 1; others need no flag.
  for (auto& e : entries_)
    if (!Removed(e) && e.Record.ScripNo() == scrip && IsDepthAbove1(e.Record)) e.Depth |= kDepthFlag;
}

void TFormKeyDataMem::AppendScripRecords(int32_t scrip, TickStream& stream) const {
  for (const auto& e : entries_)
    if (!Removed(e) && e.Record.ScripNo() == scrip) AppendTick(stream, e.Record);
}

void TFormKeyDataMem::AppendScripsRecords(std::span<const int32_t> list, TickStream& stream) const {
  // One pass over the log picks each listed scrip's entries; a stable sort by
  // the scrip's place in the request keeps log order within a scrip. A scrip
  // listed twice goes out once, at its first place.
  std::unordered_map<int32_t, uint32_t> rank;
  rank.reserve(list.size());
  // rank.size() is taken before the insert, giving ranks 0, 1, 2...; a repeated scrip's emplace
  // does nothing, so it keeps its first rank.
  for (const int32_t s : list) rank.emplace(s, static_cast<uint32_t>(rank.size()));
  std::vector<std::pair<uint32_t, uint32_t>> picked;  // (rank, entry)
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (Removed(entries_[i])) continue;
    const auto it = rank.find(entries_[i].Record.ScripNo());
    if (it != rank.end()) picked.emplace_back(it->second, static_cast<uint32_t>(i));
  }
  std::stable_sort(picked.begin(), picked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Room for all picked records at tick2::kSize bytes each.
  stream.reserve(stream.size() + picked.size() * tick2::kSize);
  for (const auto& [r, i] : picked) AppendTick(stream, entries_[i].Record);
}

void TFormKeyDataMem::AppendScripsRecords(const uint8_t* scrips, size_t length, TickStream& stream) const {
  AppendScripsRecords(ScripList(scrips, length), stream);
}

void TFormKeyDataMem::SortBySeqNo() {
  // Compacting first means only live entries are sorted.
  Compact();
  const auto by_seq = [](const TKeyDataEntry& a, const TKeyDataEntry& b) { return a.SeqNo < b.SeqNo; };
  if (!std::is_sorted(entries_.begin(), entries_.end(), by_seq)) {
    // Entries and their key numbers move together.
    std::vector<size_t> order(entries_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorting an index permutation lets entries and their key numbers move together; stability
    // keeps equal numbers in their order.
    std::stable_sort(order.begin(), order.end(), [this](size_t a, size_t b) { return entries_[a].SeqNo < entries_[b].SeqNo; });
    std::vector<TKeyDataEntry> entries(order.size());
    std::vector<uint32_t> keys(order.size());
    for (size_t i = 0; i < order.size(); ++i) {
      entries[i] = entries_[order[i]];
      keys[i] = entry_keys_[order[i]];
    }
    // The old capacity is kept so Append's growth rule doesn't fire at once.
    entries.reserve(entries_.capacity());
    keys.reserve(entries_.capacity());
    entries_ = std::move(entries);
    entry_keys_ = std::move(keys);
    IndexPositions();
  }
  // Dropping the scrip-ordered copy sends Show back to log order.
  by_scrip_.clear();
  by_scrip_.shrink_to_fit();
}

void TFormKeyDataMem::SortByScrip() {
  Log().AddStamped("Sorting ");
  // A copy of the live entries, by scrip then tick time; it is not updated as the log changes.
  by_scrip_ = Entries();
  std::stable_sort(by_scrip_.begin(), by_scrip_.end(), [](const TKeyDataEntry& a, const TKeyDataEntry& b) {
    const int32_t sa = a.Record.ScripNo(), sb = b.Record.ScripNo();
    return sa != sb ? sa < sb : a.Record.TickTime() < b.Record.TickTime();
  });
  Log().AddStamped("Over ");
}

std::vector<TKeyDataEntry> TFormKeyDataMem::Entries() const {
  std::vector<TKeyDataEntry> out;
  out.reserve(EntryCount());
  for (const auto& e : entries_)
    if (!Removed(e)) out.push_back(e);
  return out;
}

void TFormKeyDataMem::ShowCommand() {
  // Uses the scrip-ordered copy when one exists.
  const std::vector<TKeyDataEntry>& list = by_scrip_.empty() ? entries_ : by_scrip_;
  int lines = 0;
  for (const auto& e : list) {
    if (Removed(e) || (shown_scrip != 0 && e.Record.ScripNo() != shown_scrip)) continue;
    Log().Add(fmt::sprintf("%d %s", e.SeqNo, TickToText(e.Record)));
    // With scrip 0 every scrip is shown, stopping after 101 lines.
    if (shown_scrip == 0 && ++lines > 100) break;
  }
}

void TFormKeyDataMem::ReadCommand() {
  // A second copy of the table would break the sequence order readers rely on.
  if (EntryCount() > 0) {
    Log().AddStamped("The list is not empty: Read refused");
    return;
  }
  // Load only runs on an empty list, so no number is listed twice.
  Load();
}
