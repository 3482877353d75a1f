// Tables and tags we write, read back by independent readers: dbf_dump and
// index_dump (libdbd-xbase-perl) and pgdbf. Every record must come back with
// its values, every tag must list its keys in the order our skip walks them.
//
// The readers have their own ways of printing, modelled here:
// - dbf_dump: text with trailing white space removed; I as unsigned 32 bits;
//   Y scaled by the field's decimals, computed from its two 32-bit halves;
//   T as seconds since 1970 (with fractions); L as 1, 0 or nothing; F as a
//   number.
// - index_dump: the keys in page order (ascending: a descending tag lists
//   backwards from our walk); character keys without trailing blanks; 4-byte
//   integer keys below zero as the complement of their bytes (the reader's
//   own quirk).
// - pgdbf: text without trailing blanks, cut at NUL, COPY escapes; Y with 4
//   decimals ("-.5000" below one); T as "J<julian day> hh:mm:ss", the
//   seconds cut from a single float; L as t or f.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "xbase/CBDatabase.h"
#include "testing/ReaderTools.h"
#include "testing/TempDir.h"

namespace {

struct Row {
  std::string name;
  int32_t qty;
  int64_t rate;
  int32_t jd, ms;  // 0, 0: blank
  char flag;
  double price;
  std::string code;
};

const std::vector<TFieldDef> kMixedFields = {{"NAME", 'C', 10},  {"QTY", 'I', 4},       {"RATE", 'Y', 8},
                                             {"LOGTIME", 'T', 8}, {"FLAG", 'L', 1},      {"PRICE", 'F', 10, 2},
                                             {"CODE", 'C', 4}};
const std::vector<TTagDef> kMixedTags = {
    {"BYNAME", "NAME"},   {"BYQTY", "QTY"},     {"BYPRICE", "PRICE"},
    {"COMBO", "STR(QTY,7) + NAME"}, {"CODEPRICE", "CODE+STR(PRICE,8,2) "}, {"NAMEDESC", "NAME", "", false, true},
};

// A currency value as dbf_dump scales it with the 4 decimals of its field.
std::string ReaderCurrency(int64_t v) {
  const uint64_t u = static_cast<uint64_t>(v);
  const uint32_t lo = static_cast<uint32_t>(u), hi = static_cast<uint32_t>(u >> 32);
  const double scale = 4294967296.0 / 10000.0;
  if (hi & 0x80000000u)
    return Num(-static_cast<double>(hi ^ 0xFFFFFFFFu) * scale - static_cast<double>((lo - 1) ^ 0xFFFFFFFFu) / 10000.0);
  return Num(static_cast<double>(hi) * scale + static_cast<double>(lo) / 10000.0);
}

std::string DumpLine(const Row& r) {
  const char* fs = "<|>";
  std::string line = RStrip(r.name, " \t\n\r\f\v") + fs + std::to_string(static_cast<uint32_t>(r.qty)) + fs +
                     ReaderCurrency(r.rate) + fs;
  line += Num(r.jd == 0 && r.ms == 0 ? (0.0 - 2440588) * 86400 : (r.jd - 2440588.0) * 86400 + r.ms / 1000.0);
  line += fs;
  line += r.flag == 'T' ? "1" : r.flag == 'F' ? "0" : "";
  line += fs + Num(std::strtod(FoxStr(r.price, 10, 2).c_str(), nullptr)) + fs + RStrip(r.code, " \t\n\r\f\v");
  return line + "<#>";
}

std::string PgLine(const Row& r) {
  std::string rate = FormatFixed4(r.rate);
  if (r.rate < 0 && r.rate > -10000) rate = "-" + rate.substr(2);  // "-0.5000" -> "-.5000"
  std::string time = "\\N";
  if (r.jd) {
    const int s = static_cast<int>(static_cast<float>(r.ms) / 1000.0f);
    char buf[48];
    std::snprintf(buf, sizeof buf, "J%d %02d:%02d:%02d", r.jd, s / 3600, s / 60 % 60, s % 60);
    time = buf;
  }
  std::string price = FoxStr(r.price, 10, 2);
  price.erase(0, price.find_first_not_of(' '));
  return RStrip(r.name, " ") + "\t" + std::to_string(r.qty) + "\t" + rate + "\t" + time + "\t" +
         (r.flag == 'T' ? "t" : "f") + "\t" + price + "\t" + RStrip(r.code, " ");
}

}  // namespace

class ReaderAgreement : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"dbf_dump", "index_dump", "pgdbf"})
      ASSERT_EQ(RunProgram({"sh", "-c", std::string("command -v ") + tool + " >/dev/null && echo ok"}), "ok\n")
          << tool << " is missing: run scripts/install-deps.sh";
  }
  TempDir dir;
};

TEST_F(ReaderAgreement, MixedTableAndItsTags) {
  const std::string dbf = dir / "MIXED.dbf";
  std::string error;
  ASSERT_TRUE(TCbTable::CreateFile(dbf, kMixedFields, &error)) << error;
  auto t = TCbTable::Open(dbf, TAccessMode::Exclusive, false, &error);
  ASSERT_TRUE(t) << error;
  // Half the rows before the index is built (bulk build), half after (inserts and splits).
  std::mt19937 rng(11);
  std::vector<Row> rows;
  auto add_row = [&] {
    Row r;
    static const char* words[] = {"alpha", "beta", "gamma", "de lta", "NIFTY", "x", "a-b.c", "zz top"};
    r.name = words[rng() % 8];
    if (rng() % 2) r.name += std::to_string(rng() % 100);
    r.name = r.name.substr(0, 10);
    r.qty = static_cast<int32_t>(rng() % 200001) - 100000;
    r.rate = static_cast<int64_t>(rng() % 2000000001) - 1000000000;
    r.jd = r.ms = 0;
    if (rng() % 5) {
      r.jd = 2460000 + static_cast<int32_t>(rng() % 1000);
      // Quarter seconds: pgdbf cuts seconds from a float, which these survive.
      r.ms = static_cast<int32_t>(rng() % 86400) * 1000 + static_cast<int32_t>(rng() % 4) * 250;
    }
    r.flag = " TF"[rng() % 3];
    r.price = (static_cast<int>(rng() % 80001) - 40000) * 0.25;
    for (int i = 0; i < 4; ++i) r.code += static_cast<char>('A' + rng() % 3);
    t->AppendBlank();
    t->Field("name")->Assign(r.name);
    t->Field("qty")->AssignInt(r.qty);
    t->Field("rate")->AssignCurrency(r.rate);
    if (r.jd) t->Field("logtime")->AssignDateTime((r.jd - 2415019) + r.ms / 86400000.0);
    if (r.flag != ' ') t->Field("flag")->AssignLogical(r.flag == 'T');
    t->Field("price")->AssignDouble(r.price);
    t->Field("code")->Assign(r.code);
    t->Append();
    rows.push_back(r);
  };
  for (int i = 0; i < 1500; ++i) add_row();
  ASSERT_TRUE(t->CreateIndex(dir / "MIXED.cdx", kMixedTags, &error)) << error;
  for (int i = 0; i < 1500; ++i) add_row();

  // Every record, in record order, through both table readers.
  std::string want_dump, want_pg;
  for (const Row& r : rows) {
    want_dump += DumpLine(r);
    want_pg += PgLine(r) + "\n";
  }
  EXPECT_EQ(RunProgram({"dbf_dump", "--fs", "<|>", "--rs", "<#>", dbf}), want_dump);
  const std::string pg = RunProgram({"pgdbf", "-s", "latin1", dbf});
  const size_t from = pg.find("FROM STDIN\n"), to = pg.find("\\.\n");
  ASSERT_NE(from, std::string::npos);
  EXPECT_EQ(pg.substr(from + 11, to - from - 11), want_pg);

  // Every tag, in our skip order, through index_dump.
  for (const TTagDef& def : kMixedTags) {
    const bool numeric = def.name == "BYQTY" || def.name == "BYPRICE";
    ASSERT_TRUE(t->SelectTag(def.name));
    std::vector<std::string> lines;
    for (bool ok = t->Top(); ok; ok = t->Skip(1)) {
      const Row& r = rows[t->RecNo() - 1];
      std::string key;
      if (def.name == "BYQTY")
        key = r.qty >= 0 ? std::to_string(r.qty) : std::to_string(~(static_cast<uint32_t>(r.qty) ^ 0x80000000u));
      else if (def.name == "BYPRICE")
        key = Num(r.price);
      else
        key = RStrip(t->CurrentKey(), " ");
      lines.push_back(key + " " + std::to_string(t->RecNo()) + "\n");
    }
    EXPECT_EQ(lines.size(), rows.size()) << def.name;
    if (def.descending) std::reverse(lines.begin(), lines.end());
    std::string want;
    for (const std::string& line : lines) want += line;
    EXPECT_EQ(RunProgram({"index_dump", std::string("-type=") + (numeric ? "num" : "char"), dir / "MIXED.cdx", def.name}),
              want)
        << def.name;
  }
}

// The day log's layout: binary key and data, one seek and update per tick.
TEST_F(ReaderAgreement, BinaryKeyTableAfterInPlaceUpdates) {
  const std::string dbf = dir / "W5RTDATA.dbf";
  const std::vector<TFieldDef> fields = {{"Key", 'Z', 6}, {"SeqNo", 'I', 4}, {"Data", 'Z', 24}};
  std::string error;
  ASSERT_TRUE(TCbTable::CreateFile(dbf, fields, &error)) << error;
  auto t = TCbTable::Open(dbf, TAccessMode::Exclusive, false, &error);
  ASSERT_TRUE(t && t->CreateIndex(dir / "W5RTDATA.cdx", {{"Main", "Key"}}, &error)) << error;
  ASSERT_TRUE(t->SelectTag("main"));
  std::mt19937 rng(5);
  auto random_bytes = [&](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  };
  std::vector<std::string> keys;
  int32_t seq = 1000;
  for (int i = 0; i < 20000; ++i) {
    std::string key = random_bytes(4) + (i % 3 ? "B1" : "T ");
    if (t->Seek(key) == TSeekResult::Found) continue;
    t->AppendBlank();
    t->Field("KEY")->AssignBytes(key);
    t->Field("SEQNO")->AssignInt(++seq);
    t->Field("DATA")->AssignBytes(random_bytes(24));
    t->Append();
    keys.push_back(key);
  }
  for (int i = 0; i < 20000; ++i) {
    ASSERT_EQ(t->Seek(keys[rng() % keys.size()]), TSeekResult::Found);
    t->Field("SeqNo")->AssignInt(++seq);
    t->Field("Data")->AssignBytes(random_bytes(24));
    t->Update();
  }
  const std::string fs = "\x1f<|F|>\x1f", rs = "\x1e<|R|>\x1e";
  std::string want_dump, want_index, want_seq;
  t->SelectRecordOrder();
  for (bool ok = t->Top(); ok; ok = t->Skip(1)) {
    want_dump += RStrip(t->Field("Key")->Bytes(), " \t\n\r\f\v") + fs + t->Field("SeqNo")->Str() + fs +
                 RStrip(t->Field("Data")->Bytes(), " \t\n\r\f\v") + rs;
    want_seq += t->Field("SeqNo")->Str() + "\n";
  }
  ASSERT_TRUE(t->SelectTag("Main"));
  uint32_t walked = 0;
  for (bool ok = t->Top(); ok; ok = t->Skip(1), ++walked)
    want_index += RStrip(t->Field("Key")->Bytes(), " ") + " " + std::to_string(t->RecNo()) + "\n";
  EXPECT_EQ(walked, keys.size());
  t.reset();

  EXPECT_EQ(RunProgram({"dbf_dump", "--fs", fs, "--rs", rs, dbf}), want_dump);
  EXPECT_EQ(RunProgram({"index_dump", "-type=char", dir / "W5RTDATA.cdx", "MAIN"}), want_index);
  // pgdbf: one line per record with its sequence number second.
  const std::string pg = RunProgram({"pgdbf", dbf});
  std::string got_seq;
  size_t at = pg.find("FROM STDIN\n") + 11;
  for (size_t end; (end = pg.find('\n', at)) != std::string::npos && pg.compare(at, 3, "\\.\n") != 0; at = end + 1) {
    const size_t tab1 = pg.find('\t', at), tab2 = pg.find('\t', tab1 + 1);
    got_seq += pg.substr(tab1 + 1, tab2 - tab1 - 1) + "\n";
  }
  EXPECT_EQ(got_seq, want_seq);
}

// A descending tag as the format keeps it: keys ascending in the pages and
// the tag marked descending in its header (the sort order the reader parses
// at offset 502); our walk and seek run backwards over it.
TEST_F(ReaderAgreement, DescendingTagIsAscendingInItsPages) {
  const std::string dbf = dir / "WORKDONE.dbf", cdx = dir / "WORKDONE.cdx";
  const std::vector<TTagDef> tags = {{"TagAppl", "LogNo", "", false, true}, {"ByName", "Appl", "", false, true}};
  std::string error;
  ASSERT_TRUE(TCbTable::CreateFile(dbf, {{"LogNo", 'I', 4}, {"Appl", 'C', 10}}, &error)) << error;
  auto t = TCbTable::Open(dbf, TAccessMode::Exclusive, false, &error);
  ASSERT_TRUE(t) << error;
  std::mt19937 rng(7);
  std::vector<int32_t> numbers;
  for (int i = 0; i < 800; ++i) numbers.push_back(3 * i + 1);
  std::shuffle(numbers.begin(), numbers.end(), rng);
  // Half before the bulk build, half inserted through splits.
  for (size_t i = 0; i < numbers.size(); ++i) {
    if (i == numbers.size() / 2) {
      ASSERT_TRUE(t->CreateIndex(cdx, tags, &error)) << error;
    }
    t->AppendBlank();
    t->Field("LogNo")->AssignInt(numbers[i]);
    t->Field("Appl")->Assign("app" + std::to_string(numbers[i] % 97));
    t->Append();
  }
  for (const char* tag : {"TAGAPPL", "BYNAME"}) {
    const bool numeric = std::string(tag) == "TAGAPPL";
    ASSERT_TRUE(t->SelectTag(tag));
    std::vector<std::string> walk;
    std::string last;
    for (bool ok = t->Top(); ok; ok = t->Skip(1)) {
      const std::string key = numeric ? t->Field("LogNo")->Str() : t->Field("Appl")->Trimmed();
      walk.push_back(key + " " + std::to_string(t->RecNo()) + "\n");
    }
    ASSERT_EQ(walk.size(), numbers.size()) << tag;
    std::string pages;
    for (auto it = walk.rbegin(); it != walk.rend(); ++it) pages += *it;
    EXPECT_EQ(RunProgram({"index_dump", numeric ? "-type=num" : "-type=char", cdx, tag}), pages) << tag;
    EXPECT_EQ(RunProgram({"perl", "-MXBase::Index", "-e",
                          "my $i = XBase::Index->new($ARGV[0], tag => $ARGV[1], type => 'C') or die "
                          "XBase::Index->errstr; print $i->{'sort_order'}",
                          cdx, tag}),
              "1")
        << tag;
  }
  // The walk itself runs from the highest number down.
  ASSERT_TRUE(t->SelectTag("TagAppl"));
  ASSERT_TRUE(t->Top());
  EXPECT_EQ(t->Field("LogNo")->AsInt(), 3 * 799 + 1);
  ASSERT_TRUE(t->Bottom());
  EXPECT_EQ(t->Field("LogNo")->AsInt(), 1);
  // Seeks: a number held is found; one between two lands on the next one
  // in tag order, the lower; one below them all runs off the end.
  EXPECT_EQ(t->SeekNumber(1000), TSeekResult::Found);
  EXPECT_EQ(t->Field("LogNo")->AsInt(), 1000);
  EXPECT_TRUE(t->Skip(1));
  EXPECT_EQ(t->Field("LogNo")->AsInt(), 997);
  EXPECT_TRUE(t->Skip(-2));
  EXPECT_EQ(t->Field("LogNo")->AsInt(), 1003);
  EXPECT_EQ(t->SeekNumber(1002), TSeekResult::After);
  EXPECT_EQ(t->Field("LogNo")->AsInt(), 1000);
  EXPECT_EQ(t->SeekNumber(5000), TSeekResult::After);
  EXPECT_EQ(t->Field("LogNo")->AsInt(), 3 * 799 + 1);
  EXPECT_EQ(t->SeekNumber(0), TSeekResult::Eof);
}
