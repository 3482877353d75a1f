#pragma once
// The sequenced data log in memory: the latest record of every key, ordered
// by the sequence number of its latest change, so that everything after a
// sequence number is a run at the end of the list. It owns the day's
// sequence counter and the depth set.
//
// A change of a key removes the key's older entry. Removal only marks the
// entry (a tombstone); the list is compacted once the tombstones outweigh a
// quarter of the live entries, so the list stays in ascending sequence
// order for binary search. The table form names each key by a number of its
// own, and the list keeps where each key's newest entry is, so the removal
// goes straight to it; without that number it is searched for.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "store/Tick2Record.h"
#include "support/Component.h"
#include "support/Slot.h"

#pragma pack(push, 1)
struct TKeyDataEntry {
  int32_t SeqNo;
  Tick2 Record;
  uint8_t Depth;  // bit 0: depth level 2..5 is sent; bit 7: removed
};
#pragma pack(pop)
static_assert(sizeof(TKeyDataEntry) == 29);

class TFormKeyDataMem : public Component {
 public:
  static constexpr size_t kInitialCapacity = 25000;
  // The depth set's limit: a scrip collection's own count limit.
  static constexpr size_t kMaxDepthScrips = 65535;

  // Hands every record of the day's table to the visitor (sequence number, data).
  using TTableVisitor = std::function<void(int32_t, const Tick2&)>;
  Slot<void(const TTableVisitor&)> ForEachTableRecord;

  TFormKeyDataMem();

  // Fills the list from the table (through ForEachTableRecord) and sets the
  // counter above the largest of: the numbers read, what it already holds
  // (the high-water mark of numbers given) and the current time in tick
  // seconds. Called once at start-up, after the table is open.
  void Load();

  // old: the key's previous sequence number (0 for a new key). key: the
  // table form's number of the key (0: none).
  void PutRecord(int32_t old_seq, int32_t new_seq, const Tick2& record, uint32_t key = 0);

  // Appends the due records with sequence number >= p, in order, at most
  // max_count unless a group of equal times runs on; upto > 0 stops after it.
  // p comes back as the sequence number of the last entry examined.
  void ReadFrom(int32_t& p, TickStream& stream, int32_t max_count, int32_t upto);
  // Empties the stream, then as ReadFrom for the given scrips only, without
  // the depth and stale-quote filters.
  void ReadSelectedFrom(std::span<const int32_t> scrips, int32_t& p, int32_t upto, int32_t max_count,
                        TickStream& stream);

  // The entries a broadcast carries (the depth filter of ReadFrom) with
  // after < SeqNo <= upto, at most max_count, in order, to the visitor.
  // Returns the last SeqNo examined, or after when there was none.
  int32_t VisitBroadcastEntries(int32_t after, int32_t upto, size_t max_count,
                                const std::function<void(int32_t, const Tick2&)>& visit) const;

  int32_t FirstSeq() const;
  int32_t LastEntrySeq() const;
  // The day's counter: the last sequence number given.
  int32_t LastSeqNo() const { return last_seq_; }
  // A number that may be in the table without an entry here: never given again.
  void NoteSeqNo(int32_t seq) { last_seq_ = std::max(last_seq_, seq); }

  // False, and nothing added, when the set would grow past kMaxDepthScrips.
  bool AddDepthScrip(int32_t scrip);
  bool AddDepthScrips(std::span<const int32_t> scrips);
  // A stream of little-endian int32 scrip numbers; a partial tail is ignored.
  bool AddDepthScrips(const uint8_t* data, size_t length);
  void MarkDepth(int32_t scrip);
  bool InDepthSet(int32_t scrip) const { return depth_set_.count(scrip) != 0; }

  // Every entry of the scrip, in list order, appended to the stream.
  void AppendScripRecords(int32_t scrip, TickStream& stream) const;
  // The same for each scrip of the list, in its order, in one pass over the list.
  void AppendScripsRecords(std::span<const int32_t> scrips, TickStream& stream) const;
  // The same for each little-endian int32 scrip number of the stream.
  void AppendScripsRecords(const uint8_t* scrips, size_t length, TickStream& stream) const;

  void SortBySeqNo();
  void SortByScrip();

  // "Send 5 Bid/Offers ?" of the core.
  void SetFiveLevels(bool on) { five_levels_ = on; }
  bool FiveLevels() const { return five_levels_; }
  // "Keep All Trade Records ? " is enabled only in the exchange server role.
  void EnableKeepAll(bool enabled) { keep_all_enabled_ = enabled; }
  bool KeepAllTrades() const { return keep_all_trades_; }
  void SetKeepAllTrades(bool on) { keep_all_trades_ = on; }

  size_t EntryCount() const { return entries_.size() - removed_; }
  size_t Capacity() const { return entries_.capacity(); }
  // Entries in list order, removed ones left out (for tests and views).
  std::vector<TKeyDataEntry> Entries() const;

  int32_t shown_scrip = 0;
  bool show = false;  // "Show"

 private:
  static constexpr uint8_t kDepthFlag = 0x01;
  static constexpr uint8_t kRemoved = 0x80;
  static bool Removed(const TKeyDataEntry& e) { return (e.Depth & kRemoved) != 0; }

  bool Broadcasts(const TKeyDataEntry& e) const;
  uint8_t NewKeyDepth(int32_t scrip) const { return (five_levels_ || InDepthSet(scrip)) ? kDepthFlag : 0; }
  size_t FindFirstAtLeast(int32_t seq) const;
  bool RemoveEntry(int32_t seq, uint32_t key, uint8_t& depth);
  void Append(const TKeyDataEntry& e, uint32_t key);
  void Compact();
  void IndexPositions();
  void ReadRange(int32_t& p, TickStream& stream, int32_t max_count, int32_t upto,
                 const std::function<bool(const TKeyDataEntry&)>& written);
  void ShowCommand();
  void ReadCommand();

  std::vector<TKeyDataEntry> entries_;
  std::vector<uint32_t> entry_keys_;  // beside entries_: the key number of each entry (0: none)
  std::vector<uint32_t> key_position_;  // by key number: 1 + the index of its newest entry (0: unknown)
  size_t removed_ = 0;
  int32_t last_seq_ = 0;
  std::unordered_set<int32_t> depth_set_;
  bool five_levels_ = false;
  bool keep_all_trades_ = false;
  bool keep_all_enabled_ = false;
  // "Sort Datalist by Scrip" keeps its view apart, so the list stays in
  // sequence order for readers; "Show" lists from it while it exists.
  std::vector<TKeyDataEntry> by_scrip_;
  TFrameMemo* refresh_ = nullptr;
};
