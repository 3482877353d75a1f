/*
 * Tests for the day's tick log: a memory list (TFormKeyDataMem) plus a table and index on disk
 * (TFormKeyDataCBNew). The fixture gives each test a temporary data root and a frozen clock. The
 * Log helper builds the memory side first and hands it to the table side, so every store both
 * numbers the record in memory and writes it under its scrip-and-kind key. Later tests close a
 * Log, damage or rewrite its files, and open a second Log on the same root. The reopened log must
 * keep its records and hand out numbers above every number given before.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <random>

#include "store/KeyDataCBNew.h"
#include "store/KeyDataMem.h"
#include "store/TickTesting.h"
#include "support/UtilsDir.h"
#include "xbase/CBDatabase.h"
#include "support/UtilsRegistry.h"
#include "testing/TempDir.h"

namespace {

// One data log (memory and table) on a temporary root, at a frozen time.
struct Log {
  // Declared before cb so that it is built first: cb holds a reference to it.
  TFormKeyDataMem mem;
  TFormKeyDataCBNew cb{mem};
  // Loads the memory list before any store, so the counter starts from what the table and sequence
  // mark already hold.
  Log() { mem.Load(); }
  // Stores one 24-byte record as a batch; true only when exactly one record was taken.
  bool Store(Tick2 t) { return cb.StoreTickBatch("x", t.Bytes(), 24) == 1; }
  Tick2 Stored(int32_t scrip, const std::string& label) {
    int32_t seq = 0;
    Tick2 t{};
    // A missing key fails the test here but still returns a zeroed record, so the caller's checks
    // go on.
    EXPECT_TRUE(cb.Find(scrip, label, seq, t)) << scrip << label;
    return t;
  }
  int32_t SeqOf(int32_t scrip, const std::string& label) {
    int32_t seq = 0;
    Tick2 t{};
    // Zero stands for "key not found".
    return cb.Find(scrip, label, seq, t) ? seq : 0;
  }
};

constexpr int32_t kDay = 803433600;  // 2024-05-17 00:00:00 in tick seconds
// Seconds after kDay, for example At(9, 30, 0) = kDay + 34200.
int32_t At(int h, int m, int s) { return kDay + h * 3600 + m * 60 + s; }

class KeyDataCB : public ::testing::Test {
 protected:
  TempDataRoot root;
  // At(10, 0, 0) is the same instant; the force-local-time case checks for that value.
  FrozenClock clock{EncodeDateTime(2024, 5, 17, 10, 0, 0)};
};

}  // namespace

TEST_F(KeyDataCB, IsChangeRules) {
  Log log;
  struct Case {
    const char* what;
    Tick2 old_rec, new_rec;
    bool ignore_same_ltp, ignore_bo_qty;
    int32_t shown;
    bool change;
  };
  // t0 is a multiple of 5, so t0+1 and t0+3 share the bucket [t0, t0+5), while t0+4 and t0+6 fall
  // on either side of t0+5.
  const int32_t t0 = At(9, 30, 0);
  const Tick2 trade = MakeTrade('N', 7, t0, 100.5f, 500);
  Tick2 later_trade = trade;
  later_trade.SetTickTime(t0 + 5);
  const Case cases[] = {
      {"same record twice", trade, trade, false, true, 1, false},
      {"time alone differs", trade, later_trade, false, true, 1, false},
      {"same volume, other price", trade, MakeTrade('N', 7, t0 + 9, 101, 500), false, true, 1, false},
      {"same 5 s bucket, same price", MakeTrade('N', 7, t0 + 1, 100.5f, 500), MakeTrade('N', 7, t0 + 3, 100.5f, 600), true, true, 1, false},
      {"straddles a multiple of 5", MakeTrade('N', 7, t0 + 4, 100.5f, 500), MakeTrade('N', 7, t0 + 6, 100.5f, 600), true, true, 1, true},
      {"same bucket, switch off", MakeTrade('N', 7, t0 + 1, 100.5f, 500), MakeTrade('N', 7, t0 + 3, 100.5f, 600), false, true, 1, true},
      {"same bucket, other price", MakeTrade('N', 7, t0 + 1, 100.5f, 500), MakeTrade('N', 7, t0 + 3, 100.55f, 600), true, true, 1, true},
      {"shown scrip bypasses", MakeTrade('N', 7, t0 + 1, 100.5f, 500), MakeTrade('N', 7, t0 + 3, 100.5f, 600), true, true, 7, true},
      {"five seconds later", MakeTrade('N', 7, t0 + 1, 100.5f, 500), MakeTrade('N', 7, t0 + 6, 100.5f, 600), true, true, 1, true},
      {"level 1 quantities within 5 s", MakeCompact('N', 7, t0, 1, 10, 11, 5, 5), MakeCompact('N', 7, t0 + 4, 1, 10, 11, 6, 5), false, true, 1, false},
      {"level 1 quantities after 5 s", MakeCompact('N', 7, t0, 1, 10, 11, 5, 5), MakeCompact('N', 7, t0 + 5, 1, 10, 11, 6, 5), false, true, 1, true},
      {"level 1 price within 5 s", MakeCompact('N', 7, t0, 1, 10, 11, 5, 5), MakeCompact('N', 7, t0 + 1, 1, 10.05f, 11, 5, 5), false, true, 1, true},
      {"level 1 quantities, switch off", MakeCompact('N', 7, t0, 1, 10, 11, 5, 5), MakeCompact('N', 7, t0 + 1, 1, 10, 11, 6, 5), false, false, 1, true},
      {"level 2 quantities", MakeCompact('N', 7, t0, 2, 10, 11, 5, 5), MakeCompact('N', 7, t0 + 1, 2, 10, 11, 6, 5), false, true, 1, true},
      {"traded value within 5 s", MakeTick('N', 7, 'X', t0), [&] { Tick2 x = MakeTick('N', 7, 'X', t0 + 4); x.SetI64(15, 9); return x; }(), false, true, 1, false},
      {"traded value after 5 s", MakeTick('N', 7, 'X', t0), [&] { Tick2 x = MakeTick('N', 7, 'X', t0 + 5); x.SetI64(15, 9); return x; }(), false, true, 1, true},
      {"depth quantity", MakeDepth('N', 7, t0, 'B', 3, 10, 5), MakeDepth('N', 7, t0, 'B', 3, 10, 6), false, true, 1, true},
  };
  // One log serves every case, so all three switches are set again each time before the
  // comparison.
  for (const auto& c : cases) {
    log.cb.ignore_same_ltp = c.ignore_same_ltp;
    log.cb.ignore_bo_qty_changes = c.ignore_bo_qty;
    log.cb.shown_scrip = c.shown;
    EXPECT_EQ(log.cb.IsChange(c.old_rec, c.new_rec), c.change) << c.what;
  }
}

TEST_F(KeyDataCB, StoreStepsNormaliseAndNumber) {
  Log log;
  // The first store should take the number just above the counter as it stood after Load.
  const int32_t first = log.mem.LastSeqNo() + 1;
  Tick2 t = MakeTrade('N', 1, At(9, 15, 0), 10, 0);
  // A trade quantity of 77 goes in, and the stored copy is expected to hold 0.
  t.SetI32(tick2::kTradeQty, 77);
  EXPECT_TRUE(log.Store(t));
  // 09:15:00 is 20 minutes after 08:55:00, which gives 1200.
  EXPECT_EQ(log.Stored(1, "T ").GetU32(tick2::kTradeVolume), 1200u);  // seconds since 08:55:00
  EXPECT_EQ(log.Stored(1, "T ").GetI32(tick2::kTradeQty), 0);
  EXPECT_EQ(log.SeqOf(1, "T "), first);
  EXPECT_TRUE(log.Store(MakeTrade('N', 2, At(8, 55, 0), 10, 0)));
  // A trade at exactly 08:55:00 is expected to store 1, not 0.
  EXPECT_EQ(log.Stored(2, "T ").GetU32(tick2::kTradeVolume), 1u);

  Tick2 c = MakeTick('N', 3, 'C', At(9, 0, 0));
  c.SetI32(11, 1234);
  c.SetF32(tick2::kClosePrice, 55);
  EXPECT_TRUE(log.Store(c));
  // For a 'C' record, field 11 (1234 on the way in) is cleared on storing.
  EXPECT_EQ(log.Stored(3, "C ").GetI32(11), 0);

  // Tomorrow's record takes no number; today's late one does.
  const int32_t before = log.mem.LastSeqNo();
  // The time falls 10 seconds into the following day: the store is refused and the counter does
  // not move.
  EXPECT_FALSE(log.Store(MakeTrade('N', 4, kDay + 86400 + 10, 10, 5)));
  EXPECT_EQ(log.mem.LastSeqNo(), before);
  // The last second of the day is accepted and takes the number before+1.
  EXPECT_TRUE(log.Store(MakeTrade('N', 4, kDay + 86399, 10, 5)));

  // A change replaces the key's entry in memory under a new number.
  const int32_t old_seq = log.SeqOf(1, "T ");
  EXPECT_TRUE(log.Store(MakeTrade('N', 1, At(9, 16, 0), 11, 900)));
  // before+1 went to the late record, so this change takes before+2.
  EXPECT_EQ(log.SeqOf(1, "T "), before + 2);
  // The replaced entry is gone from the memory list, not just shadowed.
  for (const auto& e : log.mem.Entries()) EXPECT_NE(e.SeqNo, old_seq);
  EXPECT_EQ(log.mem.LastEntrySeq(), before + 2);

  // A batch of 49 bytes is two records and a stray byte.
  std::vector<uint8_t> batch;
  AppendTick(batch, MakeTrade('N', 10, At(9, 20, 0), 1, 1));
  AppendTick(batch, MakeTrade('N', 11, At(9, 20, 0), 1, 1));
  batch.push_back(0x55);
  // 49 bytes = 2 × 24 + 1: two whole records are stored and the stray byte is ignored.
  EXPECT_EQ(log.cb.StoreTickBatch("n", batch.data(), batch.size()), 2);

  // Force local time stamps the record with the clock.
  log.cb.force_local_time = true;
  // The record's own time of 5 seconds is overwritten with the frozen clock's time.
  EXPECT_TRUE(log.Store(MakeTrade('N', 12, 5, 1, 1)));
  EXPECT_EQ(log.Stored(12, "T ").TickTime(), At(10, 0, 0));
}

TEST_F(KeyDataCB, EveryKindIsKeptUnderItsLabel) {
  Log log;
  const int32_t t = At(9, 30, 0);
  const Tick2 records[] = {
      MakeTrade('N', 3, t, 10, 1),           MakeDepth('N', 3, t, 'B', 1, 10, 1), MakeDepth('N', 3, t, 'O', 5, 10, 1),
      MakeDepth('N', 3, t, 'B', 12, 10, 1),  MakeCompact('N', 3, t, 1, 10, 11, 1, 1), MakeCompact('N', 3, t, 4, 10, 11, 1, 1),
      MakeDayRange('N', 3, t, 10, 11, 9),    MakeTick('N', 3, 'X', t),            MakeTick('N', 3, 'C', t),
  };
  for (const Tick2& r : records) {
    ASSERT_TRUE(log.Store(r)) << TickKindLabel(r);
    // Each record must read back byte for byte under the label TickKindLabel gives it.
    EXPECT_EQ(RawBytes(log.Stored(3, TickKindLabel(r))), RawBytes(r)) << TickKindLabel(r);
  }
  // A level of 10 or more shares the key of the level its first digit names.
  EXPECT_EQ(log.cb.RecordCount(), 8);
}

TEST_F(KeyDataCB, ExchangeSwitches) {
  struct Case {
    char exch;
    int32_t scrip;
    bool send_bse, send_nse, send_fo;
    bool stored;
  };
  // Each row sets the three switches and says whether a trade from that exchange letter and scrip
  // gets stored.
  const Case cases[] = {
      {'R', 13456, true, false, false, true},   // the BSE index passes by its number
      {'R', 13456, false, true, true, false},
      {'R', 500, true, true, true, false},      // other BSE index letters pass nothing
      {'N', 8699, false, false, true, true},
      {'B', 1, true, false, false, true},
      {'B', 1, false, true, true, false},
      {'N', 1, true, false, true, false},
      {'?', 1, true, true, true, false},
  };
  for (const auto& c : cases) {
    // A fresh log for each case, so a store from an earlier row cannot affect the next.
    Log log;
    log.cb.send_bse = c.send_bse;
    log.cb.send_nse_cash = c.send_nse;
    log.cb.send_nse_fo = c.send_fo;
    EXPECT_EQ(log.Store(MakeTrade(c.exch, c.scrip, At(9, 30, 0), 1, 1)), c.stored) << c.exch << c.scrip;
  }
  // Switches persist as 0/1 settings, written when the log closes.
  {
    Log log;
    // The log is destroyed at the closing brace, and that writes the switches as settings.
    log.cb.send_bse = false;
  }
  EXPECT_EQ(ReadSettingInteger("RTSendB", -1), 0);
  // This setting was never touched in the block, yet it is written as 1 along with the others.
  EXPECT_EQ(ReadSettingInteger("IgnoreBOQtyChg", -1), 1);
  Log again;
  // Reading the settings back restores the false written above.
  again.cb.ReadSwitches();
  EXPECT_FALSE(again.cb.send_bse);
}

TEST_F(KeyDataCB, TradeSideFromTheOhlcRow) {
  struct Case {
    float price;
    int64_t bid, offer, last;
    char side;
  };
  const Case cases[] = {
      {100.5f, 1000000, 1010000, 1010000, 'S'},  // equal distances: last above the price
      {100.5f, 1000000, 1010000, 1000000, 'B'},
      {100.2f, 1000000, 1010000, 1000000, 'S'},
      {100.8f, 1000000, 1010000, 1010000, 'B'},
      {100.5f, 0, 1010000, 0, 'T'},              // no bid: the letter stays
      {100.5f, -1, -1, -1, 'T'},                 // no row
  };
  Log log;
  for (const auto& c : cases) {
    Tick2 t = MakeTrade('N', 100, At(9, 30, 0), c.price, 10);
    const TSideRates rates{c.bid, c.offer, c.last};
    // A negative bid in the table stands for no row: the call gets a null pointer, and the flag
    // keeps the trade's own letter 'T'.
    log.cb.DecideTradeSide(t, c.bid < 0 ? nullptr : &rates);
    // With bid 1000000 and offer 1010000, the cases expect 100.2 to be marked 'S' and 100.8 'B';
    // at 100.5 the last rate decides.
    EXPECT_EQ(t.GetU8(tick2::kTradeFlag), c.side) << c.price << " " << c.last;
  }
}

TEST_F(KeyDataCB, RestartOnTheSameDayContinuesTheNumbers) {
  std::map<std::pair<int32_t, std::string>, std::pair<int32_t, std::string>> before;
  int32_t last = 0;
  {
    Log log;
    for (int i = 0; i < 300; ++i) {
      // 40 scrips, each getting both trades and level-1 compacts (40 and 3 share no factor), so
      // there are at most 80 keys, far fewer than 300 stores.
      const int32_t scrip = i % 40 + 1;
      log.Store(i % 3 ? MakeTrade('N', scrip, At(9, 30, i), 10.0f + i, 100 + i)
                      : MakeCompact('N', scrip, At(9, 30, i), 1, 9.0f + i, 10.0f + i, 1, 1));
    }
    // The seq and exact bytes of every key are recorded so the reopened log can be compared with
    // them.
    log.cb.ForEachRecord([&](int32_t seq, const Tick2& t) {
      before[{t.ScripNo(), TickKindLabel(t)}] = {seq, RawBytes(t)};
    });
    last = log.mem.LastSeqNo();
    // Memory holds one entry per key, the same count as the table.
    EXPECT_EQ(log.mem.EntryCount(), before.size());
  }
  Log again;
  EXPECT_EQ(again.cb.RecordCount(), static_cast<int32_t>(before.size()));
  // The counter goes on from the high-water mark: above every number given,
  // at most a block of numbers above it.
  EXPECT_GE(again.mem.LastSeqNo(), last);
  // The sequence mark is saved in blocks, so after a restart the counter may jump ahead by less
  // than one block.
  EXPECT_LT(again.mem.LastSeqNo(), last + TSeqHighWater::kBlock);
  EXPECT_EQ(again.mem.EntryCount(), before.size());
  for (const auto& e : again.mem.Entries()) {
    const auto& b = before.at({e.Record.ScripNo(), TickKindLabel(e.Record)});
    // Each loaded entry keeps the number it had before the restart.
    EXPECT_EQ(b.first, e.SeqNo);
    EXPECT_EQ(b.second, RawBytes(e.Record));
  }
  EXPECT_TRUE(again.Store(MakeTrade('N', 1, At(11, 0, 0), 1, 99999)));
  // A change after the restart takes the newest number, which must exceed every number given
  // before.
  EXPECT_EQ(again.SeqOf(1, "T "), again.mem.LastSeqNo());
  EXPECT_GT(again.SeqOf(1, "T "), last);
}

// The index's pages wait in memory only within a batch: a copy of the table
// and its index taken between batches opens as it stands, with every key
// found at its record and the record's latest number.
TEST_F(KeyDataCB, TableAndIndexAreWholeBetweenBatches) {
  Log log;
  TickStream batch;
  for (int i = 0; i < 400; ++i) AppendTick(batch, MakeTrade('N', 5000 - i * 7, At(9, 30, i % 60), 10.0f + i, 100 + i));
  for (int i = 0; i < 400; i += 3) AppendTick(batch, MakeTrade('N', 5000 - i * 7, At(9, 31, 0), 20.0f + i, 900 + i));
  // i from 0 to 399 in steps of 3 gives 134 changes on top of 400 new keys. The table still holds
  // 400 records, because changes overwrite.
  ASSERT_EQ(log.cb.StoreTickBatch("x", batch.data(), batch.size()), 400 + 134);

  // The copy is taken right after the batch returns, with the log still open.
  const std::string dbf = MapPath(log.cb.FileName());
  const std::string copy = (std::filesystem::path(root.Path()) / "copy").string();
  std::filesystem::copy_file(dbf, copy + ".dbf");
  // The index shares the table's name, with .cdx in place of .dbf.
  std::filesystem::copy_file(dbf.substr(0, dbf.size() - 4) + ".cdx", copy + ".cdx");
  std::string error;
  auto t = TCbTable::Open(copy + ".dbf", TAccessMode::Shared, true, &error);
  ASSERT_TRUE(t && t->OpenIndex(copy + ".cdx", nullptr, &error)) << error;
  ASSERT_TRUE(t->SelectTag("Main"));
  EXPECT_EQ(t->RecordCount(), 400u);
  for (int i = 0; i < 400; ++i) {
    const int32_t scrip = 5000 - i * 7;
    // Key layout: two zero bytes, the scrip's high and low bytes, then the label. Scrip 5000
    // (0x1388) gives 0x13, 0x88. Every scrip here lies between 2207 and 5000, so the two top bytes
    // are always zero.
    const std::string key{0, 0, static_cast<char>(scrip >> 8), static_cast<char>(scrip & 0xFF), 'T', ' '};
    ASSERT_EQ(t->Seek(key), TSeekResult::Found) << scrip;
    // The index must lead to the record that carries the key's latest number, including the 134
    // keys that were changed.
    EXPECT_EQ(t->Field("SeqNo")->AsInt(), log.SeqOf(scrip, "T ")) << scrip;
  }
}

// Damaged files found at a restart: the log opens with every record the
// table holds, says what it mended in one line, and numbers on above every
// number it gave before.
TEST_F(KeyDataCB, DamagedFilesAtARestartLoseNoRecordAndGiveNoNumberTwice) {
  // A sound index of another table, with a tag of the same name.
  std::string other_index;
  {
    TempDir other;
    std::string error;
    // A table with a different layout, indexed under a tag also named Main but on another field,
    // so its index looks plausible yet does not fit the log's table.
    ASSERT_TRUE(TCbTable::CreateFile(other / "O.dbf", {{"Key", 'C', 6}, {"Extra", 'I', 4}}, &error)) << error;
    auto t = TCbTable::Open(other / "O.dbf", TAccessMode::Exclusive, false, &error);
    ASSERT_TRUE(t && t->CreateIndex(other / "O.cdx", {{"Main", "Extra"}}, &error)) << error;
    t.reset();
    other_index = ReadFileText(other / "O.cdx");
  }
  auto garbage = [](std::string& f, size_t from, size_t n) {
    // Seeded from the range, so each case's garbage is the same on every run.
    std::mt19937 rng(static_cast<uint32_t>(from + n));
    for (size_t i = from; i < from + n && i < f.size(); ++i) f[i] = static_cast<char>(rng());
  };
  struct Case {
    const char* what;
    std::function<void(std::string& dbf, std::string& cdx)> damage;
    const char* line;      // what the log says, once
    int32_t records_lost;  // whole records the damage took away
  };
  // Index pages of 1024 bytes: the tag directory, the header of tag MAIN,
  // then MAIN's tree, leaves first. Records are 35 bytes.
  const Case cases[] = {
      {"index page 0 garbage", [&](std::string&, std::string& x) { garbage(x, 0, 1024); }, "Index rebuilt: ", 0},
      {"index page 1 garbage", [&](std::string&, std::string& x) { garbage(x, 1024, 1024); }, "Index rebuilt: ", 0},
      {"a leaf garbage", [&](std::string&, std::string& x) { garbage(x, 2048, 512); }, "Index rebuilt: ", 0},
      {"a flipped key byte", [](std::string&, std::string& x) { x[2048 + 511] ^= 0x01; }, "Index rebuilt: ", 0},
      {"the index of another table", [&](std::string&, std::string& x) { x = other_index; }, "Index rebuilt: ", 0},
      {"table cut short", [](std::string& d, std::string&) { d.resize(d.size() - 2 * 35 + 5); },
       "W5RTData240517.dbf: header says 300 records, file holds 298", 2},
      {"table and index deleted", [](std::string& d, std::string& x) { d.clear(), x.clear(); }, nullptr, 300},
  };
  // Each case gets its own root, so one case's damage never reaches another.
  for (const Case& c : cases) {
    TempDataRoot case_root;
    std::map<std::pair<int32_t, std::string>, int32_t> before;
    int32_t last = 0;
    std::string dbf, cdx;
    {
      Log log;
      for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(log.Store(MakeTrade('N', 1000 + i, At(9, 30, i % 60), 10.0f + i, 100)));
      log.cb.ForEachRecord([&](int32_t seq, const Tick2& t) { before[{t.ScripNo(), TickKindLabel(t)}] = seq; });
      last = log.mem.LastSeqNo();
      dbf = MapPath(log.cb.FileName());
      cdx = dbf.substr(0, dbf.size() - 4) + ".cdx";
    }
    std::string dbf_bytes = ReadFileText(dbf), cdx_bytes = ReadFileText(cdx);
    c.damage(dbf_bytes, cdx_bytes);
    // The deletion case removes both files rather than writing them back empty.
    if (dbf_bytes.empty()) {
      std::filesystem::remove(dbf);
      std::filesystem::remove(cdx);
    } else {
      WriteFileText(dbf, dbf_bytes);
      WriteFileText(cdx, cdx_bytes);
    }

    Log again;
    // held is the number of records the reopened log must still have: 300 minus the records the
    // damage destroyed.
    const int32_t held = 300 - c.records_lost;
    EXPECT_TRUE(again.cb.IsOpen()) << c.what;
    EXPECT_EQ(again.cb.RecordCount(), held) << c.what;
    EXPECT_EQ(again.mem.EntryCount(), static_cast<size_t>(held)) << c.what;
    int32_t kept = 0;
    // Counts keys that are found again under exactly the number they had before the damage.
    for (const auto& [key, seq] : before) kept += again.SeqOf(key.first, key.second) == seq;
    EXPECT_EQ(kept, held) << c.what;
    // The deletion case has no message to check, since there is nothing to mend.
    if (c.line) {
      size_t said = 0;
      for (const std::string& l : again.cb.Log().Lines()) said += l.find(c.line) != std::string::npos;
      EXPECT_EQ(said, 1u) << c.what;
    }
    // Storing goes on through the index, above every number given.
    ASSERT_TRUE(again.Store(MakeTrade('N', 1000, At(11, 0, 0), 99.0f, 555))) << c.what;
    ASSERT_TRUE(again.Store(MakeTrade('N', 7, At(11, 0, 0), 99.0f, 555))) << c.what;
    EXPECT_GT(again.SeqOf(1000, "T "), last) << c.what;
    // The second store must be numbered above the first.
    EXPECT_GT(again.SeqOf(7, "T "), again.SeqOf(1000, "T ")) << c.what;
    // Storing scrip 1000 replaces its record when one is held, so only scrip 7 adds a record.
    // After deletion, both stores add one, giving 2.
    EXPECT_EQ(again.cb.RecordCount(), held + (held == 0 ? 2 : 1)) << c.what;
  }
}

// Numbers no day can reach, found at a restart in the sequence mark or in a
// stored record, are damage: the counter starts from the sane ones, the
// record keeps its data under a fresh number, and a second restart finds
// nothing left to mend.
TEST_F(KeyDataCB, InsaneSequenceNumbersAreDamageNotTheCounterStart) {
  struct Case {
    const char* what;
    const char* mark;     // written over the .seq file; null: left as it is
    int32_t stored_seq;   // written into scrip 1001's record; 0: left as it is
    const char* line;
  };
  const Case cases[] = {
      {"mark near the top", "2147483000\n", 0, "is beyond what a day reaches"},
      {"mark at the top", "2147483647\n", 0, "is beyond what a day reaches"},
      {"stored number near the top", nullptr, 2147483000, "renumbered from"},
      {"stored number wrapped below zero", nullptr, INT32_MIN, "renumbered from"},
      {"both", "2147483647\n", 2147483647, "renumbered from"},
  };
  for (const Case& c : cases) {
    TempDataRoot case_root;
    int32_t last = 0;
    std::string dbf;
    Tick2 kept{};
    {
      Log log;
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(log.Store(MakeTrade('N', 1000 + i, At(9, 30, i), 10.0f + i, 100)));
      last = log.mem.LastSeqNo();
      kept = log.Stored(1001, "T ");
      dbf = MapPath(log.cb.FileName());
    }
    // The sequence mark sits next to the table, with .seq in place of .dbf.
    if (c.mark) WriteFileText(dbf.substr(0, dbf.size() - 4) + ".seq", c.mark);
    if (c.stored_seq != 0) {
      std::string error;
      auto t = TCbTable::Open(dbf, TAccessMode::Exclusive, false, &error);
      ASSERT_TRUE(t) << error;
      // Table record numbers start at 1.
      for (uint32_t r = 1; r <= t->RecordCount(); ++r) {
        ASSERT_TRUE(t->Go(r));
        // Key byte 3 is the scrip's low byte. Among scrips 1000 to 1049 only 1001 has 0xE9 there,
        // so only its record is rewritten.
        if (t->Field("Key")->Bytes()[3] != static_cast<char>(1001 & 0xFF)) continue;
        const auto u = static_cast<uint32_t>(c.stored_seq);
        // The number is written low byte first, as four bytes over the SeqNo field.
        const uint8_t bytes[4] = {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
                                  static_cast<uint8_t>(u >> 24)};
        t->WriteInPlace(r, *t->Field("SeqNo"), bytes);
      }
    }
    // The first restart must mend the damage and report it once; the second must find nothing and
    // report nothing.
    for (int restart = 0; restart < 2; ++restart) {
      Log again;
      // Each pass adds scrip 7: it is a new record on the first pass and replaces that record on
      // the second.
      EXPECT_EQ(again.cb.RecordCount(), 50 + restart) << c.what;
      EXPECT_EQ(RawBytes(again.Stored(1001, "T ")), RawBytes(kept)) << c.what;
      EXPECT_GT(again.SeqOf(1001, "T "), last - 50) << c.what;
      // SeqCeiling is the limit a sane number must not exceed.
      EXPECT_LE(again.mem.LastSeqNo(), again.cb.SeqCeiling()) << c.what;
      EXPECT_GE(again.mem.LastSeqNo(), last) << c.what;
      size_t said = 0;
      for (const std::string& l : again.cb.Log().Lines()) said += l.find(c.line) != std::string::npos;
      EXPECT_EQ(said, restart == 0 ? 1u : 0u) << c.what << " restart " << restart;
      ASSERT_TRUE(again.Store(MakeTrade('N', 7, At(11, restart, 0), 99.0f, 555 + restart))) << c.what;
      EXPECT_EQ(again.SeqOf(7, "T "), again.mem.LastSeqNo()) << c.what;
      EXPECT_GT(again.SeqOf(7, "T "), last) << c.what;
      // The next pass must number above this pass's store.
      last = again.mem.LastSeqNo();
    }
  }
}

// At the counter's limit storing stops with an alarm: no number wraps and
// no stored record is overwritten.
TEST_F(KeyDataCB, TheCounterStopsAtItsLimit) {
  Log log;
  ASSERT_TRUE(log.Store(MakeTrade('N', 1, At(9, 30, 0), 10.0f, 100)));
  // The counter is moved so that the next number given is the int32 maximum.
  log.mem.NoteSeqNo(std::numeric_limits<int32_t>::max() - 1);
  ASSERT_TRUE(log.Store(MakeTrade('N', 2, At(9, 30, 0), 10.0f, 100)));
  // The maximum itself is still handed out, with no alarm raised yet.
  EXPECT_EQ(log.SeqOf(2, "T "), std::numeric_limits<int32_t>::max());
  EXPECT_TRUE(log.cb.Alarm().empty());
  const Tick2 before = log.Stored(1, "T ");
  // With no number left, storing a change to an existing key is refused and the key's record stays
  // as it was.
  EXPECT_FALSE(log.Store(MakeTrade('N', 1, At(9, 31, 0), 11.0f, 200)));
  EXPECT_FALSE(log.Store(MakeTrade('N', 3, At(9, 31, 0), 11.0f, 200)));
  EXPECT_EQ(RawBytes(log.Stored(1, "T ")), RawBytes(before));
  EXPECT_EQ(log.SeqOf(3, "T "), 0);
  EXPECT_EQ(log.mem.LastSeqNo(), std::numeric_limits<int32_t>::max());
  // The alarm is raised, and the log line that goes with it appears exactly once for the two
  // refused stores.
  EXPECT_NE(log.cb.Alarm().find("at its limit"), std::string::npos);
  size_t said = 0;
  for (const std::string& l : log.cb.Log().Lines()) said += l.find("at its limit") != std::string::npos;
  EXPECT_EQ(said, 1u);
}

// A damaged table header is never believed: the day log opens only a
// header that agrees with its fields and its file, and otherwise keeps the
// damaged file aside untouched and goes on in a fresh one, numbering above
// every number it gave.
TEST_F(KeyDataCB, DamagedHeaderOpensRefusesOrMovesAside) {
  auto set16 = [](std::string& f, size_t at, int v) {
    f[at] = static_cast<char>(v & 0xFF), f[at + 1] = static_cast<char>((v >> 8) & 0xFF);
  };
  // Writes v low half first, through two 16-bit little-endian writes.
  auto set32 = [&](std::string& f, size_t at, uint32_t v) { set16(f, at, v & 0xFFFF), set16(f, at + 2, v >> 16); };
  enum Outcome { kOpened, kMovedAside };
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    Outcome outcome;
  };
  // Header offsets used here: 4 holds the record count, 8 the header length and 10 the record
  // length (35 in this table). Count errors are expected to open; length errors and garbage are
  // expected to move the file aside.
  const Case cases[] = {
      {"record length one more", [&](std::string& d) { set16(d, 10, 36); }, kMovedAside},
      {"record length one less", [&](std::string& d) { set16(d, 10, 34); }, kMovedAside},
      {"header length off", [&](std::string& d) { set16(d, 8, (static_cast<uint8_t>(d[8]) | static_cast<uint8_t>(d[9]) << 8) + 32); }, kMovedAside},
      {"count 0", [&](std::string& d) { set32(d, 4, 0); }, kOpened},
      {"count 1 short", [&](std::string& d) { set32(d, 4, 299); }, kOpened},
      {"count too large", [&](std::string& d) { set32(d, 4, 1000); }, kOpened},
      {"random first 32 bytes",
       [](std::string& d) {
         // A fixed seed, so the garbage is the same on every run.
         std::mt19937 rng(32);
         for (size_t i = 0; i < 32; ++i) d[i] = static_cast<char>(rng());
       },
       kMovedAside},
      {"emptied file", [](std::string& d) { d.clear(); }, kMovedAside},
  };
  for (const Case& c : cases) {
    TempDataRoot case_root;
    int32_t last = 0;
    std::string dbf;
    Tick2 first{};
    {
      Log log;
      for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(log.Store(MakeTrade('N', 1000 + i, At(9, 30, i % 60), 10.0f + i, 100)));
      last = log.mem.LastSeqNo();
      first = log.Stored(1000, "T ");
      dbf = MapPath(log.cb.FileName());
    }
    std::string damaged = ReadFileText(dbf);
    c.damage(damaged);
    WriteFileText(dbf, damaged);

    Log again;
    EXPECT_TRUE(again.cb.IsOpen()) << c.what;
    ASSERT_TRUE(again.Store(MakeTrade('N', 7, At(11, 0, 0), 99.0f, 555))) << c.what;
    EXPECT_GT(again.SeqOf(7, "T "), last) << c.what;
    if (c.outcome == kOpened) {
      // The 300 old records plus the new scrip 7 give 301, whatever count the damaged header
      // claimed.
      EXPECT_EQ(again.cb.RecordCount(), 301) << c.what;
      EXPECT_EQ(RawBytes(again.Stored(1000, "T ")), RawBytes(first)) << c.what;
      EXPECT_TRUE(again.cb.Alarm().empty()) << c.what;
      // The new key went after every record the file held.
      std::string error;
      // Closes the log's table before the test opens the same file on its own.
      again.cb.CloseLog();
      auto t = TCbTable::Open(dbf, TAccessMode::Shared, true, &error);
      ASSERT_TRUE(t) << c.what << ": " << error;
      EXPECT_EQ(t->RecordCount(), 301u) << c.what;
    } else {
      // Only the new record is in the fresh file.
      EXPECT_EQ(again.cb.RecordCount(), 1) << c.what;
      EXPECT_NE(again.cb.Alarm().find("moved aside"), std::string::npos) << c.what << ": " << again.cb.Alarm();
      // The damaged file is kept beside the new one under the suffix .damaged1, with its bytes
      // untouched.
      EXPECT_EQ(ReadFileText(dbf + ".damaged1"), damaged) << c.what;
    }
  }
}
