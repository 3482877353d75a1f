#include <gtest/gtest.h>

#include <map>
#include <random>

#include "store/KeyDataMem.h"
#include "store/TickTesting.h"

namespace {

std::vector<int32_t> Seqs(const TFormKeyDataMem& m) {
  std::vector<int32_t> out;
  for (const auto& e : m.Entries()) out.push_back(e.SeqNo);
  return out;
}

std::vector<Tick2> Records(const TickStream& stream) {
  std::vector<Tick2> out;
  for (size_t i = 0; i < TickCount(stream.size()); ++i) out.push_back(TickAt(stream.data(), stream.size(), i));
  return out;
}

std::string LastRefresh(TFormKeyDataMem& m) {
  const auto& lines = m.Logs().at(1)->Lines();
  const std::string& l = lines.back();
  return l.substr(l.find("| ") + 2);
}

}  // namespace

TEST(KeyDataMem, ChangeReplacesTheKeysEntryUnlessTradesAreKept) {
  for (bool keep_all : {false, true}) {
    TFormKeyDataMem m;
    m.SetKeepAllTrades(keep_all);
    m.PutRecord(0, 70, MakeTrade('N', 5, 100, 10, 1));
    m.PutRecord(0, 71, MakeDepth('N', 5, 100, 'B', 1, 10, 1));
    m.PutRecord(70, 95, MakeTrade('N', 5, 105, 11, 2));
    m.PutRecord(71, 96, MakeDepth('N', 5, 106, 'B', 1, 10, 2));  // quotes are never kept
    EXPECT_EQ(Seqs(m), keep_all ? std::vector<int32_t>({70, 95, 96}) : std::vector<int32_t>({95, 96}));
    EXPECT_EQ(m.LastSeqNo(), 96);
    EXPECT_EQ(m.LastEntrySeq(), 96);
    EXPECT_EQ(m.FirstSeq(), keep_all ? 70 : 95);
  }
}

TEST(KeyDataMem, OpenInterestOfZeroForANewKeyIsNotListedButNumbered) {
  TFormKeyDataMem m;
  Tick2 oi = MakeTick('F', 9, 'I', 100);
  m.PutRecord(0, 500, oi);
  EXPECT_EQ(m.EntryCount(), 0u);
  EXPECT_EQ(m.LastSeqNo(), 500);
  EXPECT_EQ(m.FirstSeq(), 0);
  EXPECT_EQ(m.LastEntrySeq(), 0);
  oi.SetI32(tick2::kOpenInt, 1000);
  m.PutRecord(500, 501, oi);
  EXPECT_EQ(Seqs(m), std::vector<int32_t>({501}));
}

TEST(KeyDataMem, ReadFromNeverSplitsAGroupOfEqualTimes) {
  TFormKeyDataMem m;
  m.PutRecord(0, 101, MakeTrade('N', 1, 1000, 1, 1));
  m.PutRecord(0, 102, MakeTrade('N', 2, 1001, 1, 1));
  m.PutRecord(0, 103, MakeTrade('N', 3, 1001, 1, 1));
  m.PutRecord(0, 104, MakeTrade('N', 4, 1002, 1, 1));

  struct Case {
    int32_t p, count, upto;
    std::vector<int32_t> scrips;
    int32_t p_after;
    std::string refresh;
  };
  const Case cases[] = {
      {101, 2, 0, {1, 2, 3}, 103, "4 3 Max"},  // 103 shares 102's time, 104 does not
      {101, 3, 0, {1, 2, 3}, 103, "4 3 Max"},
      {101, 10, 0, {1, 2, 3, 4}, 104, "4 4 EOF"},
      {101, 10, 102, {1, 2}, 102, "2 2 Upto"},
      {103, 1, 0, {3}, 103, "2 1 Max"},
      {105, 10, 0, {}, 105, "0 0 EOF"},
      {0, 10, 0, {1, 2, 3, 4}, 104, "4 4 EOF"},
  };
  for (const auto& c : cases) {
    int32_t p = c.p;
    TickStream s = {'o', 'l', 'd'};
    m.ReadFrom(p, s, c.count, c.upto);
    ASSERT_EQ(std::string(s.begin(), s.begin() + 3), "old");  // appends
    std::vector<int32_t> scrips;
    for (const auto& t : Records(TickStream(s.begin() + 3, s.end()))) scrips.push_back(t.ScripNo());
    EXPECT_EQ(scrips, c.scrips) << c.p << "/" << c.count;
    EXPECT_EQ(p, c.p_after);
    EXPECT_EQ(LastRefresh(m), c.refresh);
  }

  TFormKeyDataMem three;
  three.PutRecord(0, 101, MakeTrade('N', 1, 1000, 1, 1));
  three.PutRecord(0, 102, MakeTrade('N', 2, 1001, 1, 1));
  three.PutRecord(0, 103, MakeTrade('N', 3, 1001, 1, 1));
  int32_t p = 101;
  TickStream s;
  three.ReadFrom(p, s, 2, 0);
  EXPECT_EQ(TickCount(s.size()), 3u);
  EXPECT_EQ(p, 103);
  EXPECT_EQ(LastRefresh(three), "3 3 EOF");
}

TEST(KeyDataMem, CatchUpKeepsOldQuotesAndTheDepthFilter) {
  TFormKeyDataMem m;
  m.PutRecord(0, 2500, MakeCompact('N', 1, 10, 1, 1, 2, 3, 4));
  m.PutRecord(0, 2501, MakeTrade('N', 1, 11, 1, 1));
  m.PutRecord(0, 2502, MakeDepth('N', 1, 12, 'B', 1, 1, 1));
  m.PutRecord(0, 3000, MakeCompact('N', 2, 13, 1, 1, 2, 3, 4));
  m.PutRecord(0, 3001, MakeDepth('N', 3, 14, 'B', 3, 1, 1));     // level 3, scrip 3 not in the depth set

  auto read = [&](int32_t upto) {
    int32_t p = 1;
    TickStream s;
    m.ReadFrom(p, s, 100, upto);
    std::vector<std::string> kinds;
    for (const auto& t : Records(s)) kinds.push_back(TickKindLabel(t) + std::to_string(t.ScripNo()));
    return std::make_pair(kinds, p);
  };
  using V = std::vector<std::string>;
  // A quote far behind the head is still its scrip's latest: it goes too.
  EXPECT_EQ(read(5000).first, (V{"Q11", "T 1", "B11", "Q12"}));
  EXPECT_EQ(read(5000).second, 3001);  // the last entry examined, though filtered out
  EXPECT_EQ(read(0).first, (V{"Q11", "T 1", "B11", "Q12"}));

  m.AddDepthScrip(3);
  EXPECT_EQ(read(0).first, (V{"Q11", "T 1", "B11", "Q12", "B33"}));

  // A new level-3 key of a depth scrip is flagged at once; five levels send all.
  TFormKeyDataMem n;
  n.AddDepthScrip(7);
  n.PutRecord(0, 1, MakeDepth('N', 7, 1, 'O', 4, 1, 1));
  n.PutRecord(0, 2, MakeDepth('N', 8, 1, 'O', 4, 1, 1));
  int32_t p = 1;
  TickStream s;
  n.ReadFrom(p, s, 10, 0);
  EXPECT_EQ(TickCount(s.size()), 1u);
  n.SetFiveLevels(true);
  p = 1;
  s.clear();
  n.ReadFrom(p, s, 10, 0);
  EXPECT_EQ(TickCount(s.size()), 2u);
  // A change takes over the flag of the entry it replaces.
  n.SetFiveLevels(false);
  n.PutRecord(1, 3, MakeDepth('N', 7, 2, 'O', 4, 2, 1));
  p = 3;
  s.clear();
  n.ReadFrom(p, s, 10, 0);
  EXPECT_EQ(TickCount(s.size()), 1u);
}

TEST(KeyDataMem, DepthScripsFromAStream) {
  TFormKeyDataMem m;
  m.PutRecord(0, 1, MakeDepth('N', 0x01020304, 1, 'B', 2, 1, 1));
  const uint8_t stream[] = {4, 3, 2, 1, 9, 0, 0, 0, 4, 3, 2, 1, 0xFF};  // repeated scrip and a torn tail
  m.AddDepthScrips(stream, sizeof stream);
  EXPECT_TRUE(m.InDepthSet(0x01020304));
  EXPECT_TRUE(m.InDepthSet(9));
  int32_t p = 0;
  TickStream s;
  m.ReadFrom(p, s, 10, 0);
  EXPECT_EQ(TickCount(s.size()), 1u);
  const auto& counters = m.Counters();
  const auto bo = std::find_if(counters.begin(), counters.end(), [](const auto& c) { return c.name == "BOCount"; });
  EXPECT_EQ(bo->get(), 2.0);
}

TEST(KeyDataMem, SelectedReadsAndScripSnapshots) {
  TFormKeyDataMem m;
  m.PutRecord(0, 10, MakeTrade('N', 1, 5, 1, 1));
  m.PutRecord(0, 11, MakeDepth('N', 2, 5, 'B', 4, 1, 1));
  m.PutRecord(0, 12, MakeCompact('N', 1, 6, 1, 1, 1, 1, 1));
  m.PutRecord(0, 13, MakeTrade('N', 3, 7, 1, 1));

  TickStream s = {1, 2, 3};
  int32_t p = 0;
  const int32_t wanted[] = {2, 1};
  m.ReadSelectedFrom(wanted, p, 5000, 100, s);  // no depth filter
  ASSERT_EQ(TickCount(s.size()), 3u);
  EXPECT_EQ(s.size() % 24, 0u);
  EXPECT_EQ(p, 13);

  TickStream snap;
  const uint8_t scrips[] = {3, 0, 0, 0, 1, 0, 0, 0};
  m.AppendScripsRecords(scrips, sizeof scrips, snap);
  std::vector<int32_t> order;
  for (const auto& t : Records(snap)) order.push_back(t.ScripNo() * 100 + t.Kind);
  EXPECT_EQ(order, (std::vector<int32_t>{300 + 'T', 100 + 'T', 100 + '1'}));
}

TEST(KeyDataMem, StartCounterAndLoadFromTheTable) {
  FrozenClock clock(EncodeDateTime(1998, 12, 2, 9, 0, 0));
  {
    TFormKeyDataMem empty;
    empty.Load();
    EXPECT_EQ(empty.LastSeqNo(), 118800);
  }
  // Table records arrive in key order; the last number is an open interest
  // of 0 that gets no entry but was given all the same.
  std::vector<std::pair<int32_t, Tick2>> table = {
      {118805, MakeTrade('N', 1, 10, 1, 1)},
      {118802, MakeDepth('N', 1, 10, 'B', 2, 1, 1)},
      {118803, MakeTrade('N', 2, 10, 1, 1)},
      {118809, MakeTick('F', 3, 'I', 10)},
  };
  TFormKeyDataMem m;
  m.AddDepthScrip(1);
  m.ForEachTableRecord.Set([&](const TFormKeyDataMem::TTableVisitor& visit) {
    for (const auto& [seq, t] : table) visit(seq, t);
  });
  m.Load();
  EXPECT_EQ(Seqs(m), (std::vector<int32_t>{118802, 118803, 118805}));
  EXPECT_EQ(m.LastSeqNo(), 118809);
  EXPECT_EQ(m.Entries()[0].Depth & 1, 1);
  m.RunCommand("Read", true);  // a second copy would break the order
  EXPECT_EQ(m.EntryCount(), 3u);
}

TEST(KeyDataMem, SortByScripLeavesTheListInSequenceOrder) {
  TFormKeyDataMem m;
  m.PutRecord(0, 1, MakeTrade('N', 9, 50, 1, 1));
  m.PutRecord(0, 2, MakeTrade('N', 3, 60, 1, 1));
  m.PutRecord(0, 3, MakeCompact('N', 3, 40, 1, 1, 1, 1, 1));
  m.RunCommand("Sort Datalist by Scrip", true);
  EXPECT_EQ(Seqs(m), (std::vector<int32_t>{1, 2, 3}));
  m.shown_scrip = 0;
  m.RunCommand("Show", true);
  const auto& lines = m.Log().Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3].substr(0, 2), "3 ");  // scrip 3 at time 40 first
  EXPECT_EQ(lines[lines.size() - 1].substr(0, 2), "1 ");
  m.RunCommand("Sort Datalist by SeqNo", true);
  EXPECT_EQ(Seqs(m), (std::vector<int32_t>{1, 2, 3}));
}

// Many changes over few keys: the list (with its removed entries compacted
// away) must always read back exactly the latest record of every key.
TEST(KeyDataMem, LongRunMatchesAModelOfLatestPerKey) {
  // With the table's key numbers the old entry is found by its place,
  // without them by searching; both through many compactions.
  for (bool key_numbers : {false, true}) {
    TFormKeyDataMem m;
    std::mt19937 rng(7);
    std::map<int, std::pair<int32_t, Tick2>> latest;  // key -> (seq, record)
    int32_t seq = 1000;
    for (int i = 0; i < 200000; ++i) {
      const int key = static_cast<int>(rng() % 1500);
      const Tick2 t = MakeTrade('N', key, i / 7, static_cast<float>(i), static_cast<uint32_t>(i));
      const auto it = latest.find(key);
      const int32_t old = it == latest.end() ? 0 : it->second.first;
      m.PutRecord(old, ++seq, t, key_numbers ? static_cast<uint32_t>(key + 1) : 0);
      latest[key] = {seq, t};
      if (i % 50000 == 0 || i == 199999) {
        std::map<int32_t, Tick2> by_seq;
        for (const auto& [k, v] : latest) by_seq[v.first] = v.second;
        int32_t p = 0;
        TickStream s;
        m.ReadFrom(p, s, 1 << 30, 0);
        const auto got = Records(s);
        ASSERT_EQ(got.size(), by_seq.size()) << key_numbers;
        size_t j = 0;
        for (const auto& [sq, rec] : by_seq) ASSERT_EQ(RawBytes(got[j++]), RawBytes(rec)) << sq;
        EXPECT_EQ(m.FirstSeq(), by_seq.begin()->first);
        EXPECT_EQ(p, seq);
      }
      if (i == 120000) m.SortBySeqNo();  // the operator's sort keeps the places right
    }
    // Removed entries never pile up beyond a fraction of the live ones.
    EXPECT_LE(m.Capacity(), 25000u);
  }
}

TEST(KeyDataMem, KeyNumbersOfEntriesLoadedFromTheTableAreLearnt) {
  // Loaded entries carry no key number: the first change of such a key
  // searches, later ones go by the number.
  TFormKeyDataMem m;
  m.ForEachTableRecord.Set([](const TFormKeyDataMem::TTableVisitor& visit) {
    visit(20, MakeTrade('N', 2, 100, 10, 1));
    visit(10, MakeTrade('N', 1, 100, 10, 1));
  });
  m.Load();
  m.PutRecord(10, 21, MakeTrade('N', 1, 101, 11, 2), 7);
  m.PutRecord(21, 22, MakeTrade('N', 1, 102, 12, 3), 7);
  m.PutRecord(20, 23, MakeTrade('N', 2, 102, 12, 3), 8);
  EXPECT_EQ(Seqs(m), std::vector<int32_t>({22, 23}));
}

TEST(KeyDataMem, TheDepthSetTakesAtMostAFullCollectionOfScrips) {
  TFormKeyDataMem m;
  std::vector<int32_t> first(TFormKeyDataMem::kMaxDepthScrips - 1);
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<int32_t>(i + 1);
  EXPECT_TRUE(m.AddDepthScrips(first));
  const int32_t two_more[] = {900001, 900002};
  EXPECT_FALSE(m.AddDepthScrips(two_more));  // refused whole
  EXPECT_FALSE(m.InDepthSet(900001));
  EXPECT_TRUE(m.AddDepthScrips(first));  // nothing new
  EXPECT_TRUE(m.AddDepthScrip(900001));
  EXPECT_FALSE(m.AddDepthScrip(900002));
  EXPECT_TRUE(m.AddDepthScrip(5));
}
