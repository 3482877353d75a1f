// The table engine against a plain in-memory model: seeks, skips in tag
// order, appends and key-changing updates, reopening, locks.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <numeric>
#include <random>
#include <set>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "xbase/CBDatabase.h"
#include "testing/TempDir.h"

namespace {

// Checks a table engine with a compound index against plain C++ models: how each field type is
// stored, seeks and skips under ascending, descending, numeric and binary tags, and tag order
// after thousands of appends and key changes. It also covers index pages that are held back and
// flushed, writes that bypass the index, access modes and whole-file locks, shared writers and
// record locks, key expressions, and an index mended when the table is next opened. MakeTable
// builds a fresh table and index, and AppendRow fills every field of kFields. WalkTag reads the
// engine's order, and ModelOrder computes the order a tag must give from rows the test keeps
// itself.
const std::vector<TFieldDef> kFields = {
    {"NAME", 'C', 12}, {"QTY", 'I', 4}, {"PRICE", 'F', 10, 2}, {"RATE", 'Y', 8}, {"KEY", 'Z', 6},
};

// Creates the file, opens it writable in the given mode and creates the index beside it with a
// .cdx extension. Each failure is reported with the engine's error text.
std::unique_ptr<TCbTable> MakeTable(const std::string& dbf, const std::vector<TTagDef>& tags,
                                    TAccessMode mode = TAccessMode::Exclusive) {
  std::string error;
  EXPECT_TRUE(TCbTable::CreateFile(dbf, kFields, &error)) << error;
  auto t = TCbTable::Open(dbf, mode, false, &error);
  EXPECT_TRUE(t) << error;
  EXPECT_TRUE(t->CreateIndex(WithExtension(dbf, ".cdx"), tags, &error)) << error;
  return t;
}

// Writes the number big-endian so that byte order matches numeric order, then the first two
// characters of kind. For example, 400 becomes bytes 00 00 01 90, followed by the two kind bytes.
std::string BinKey(uint32_t scrip, const char* kind) {
  std::string k(6, '\0');
  for (int i = 0; i < 4; ++i) k[i] = static_cast<char>(scrip >> (24 - 8 * i));
  k[4] = kind[0];
  k[5] = kind[1];
  return k;
}

// Each row is started with AppendBlank and stored by Append. Field names are given in mixed case,
// which the engine must resolve. RATE is derived from qty, so every field has a value that depends
// on the row.
void AppendRow(TCbTable& t, const std::string& name, int32_t qty, double price, const std::string& key) {
  t.AppendBlank();
  t.Field("name")->Assign(name);
  t.Field("Qty")->AssignInt(qty);
  t.Field("PRICE")->AssignDouble(price);
  t.Field("rate")->AssignCurrency(static_cast<int64_t>(qty) * 10000 + 1);
  t.Field("KEY")->AssignBytes(key);
  t.Append();
}

// Record numbers in the order the selected tag walks them, forwards and
// (reversed) backwards; both must agree.
std::vector<uint32_t> WalkTag(TCbTable& t) {
  std::vector<uint32_t> forward, backward;
  for (bool ok = t.Top(); ok; ok = t.Skip(1)) forward.push_back(t.RecNo());
  EXPECT_TRUE(t.Eof());
  // Walking back from the bottom must visit the same records, so a broken backward link in a tag
  // shows up here.
  for (bool ok = t.Bottom(); ok; ok = t.Skip(-1)) backward.push_back(t.RecNo());
  std::reverse(backward.begin(), backward.end());
  EXPECT_EQ(forward, backward);
  return forward;
}

// Holds only the fields that tags key on, because PRICE and RATE are not part of any tag.
struct ModelRow {
  std::string name;
  int32_t qty;
  std::string key;
};

// The order a tag must give: by key bytes, then record number; reversed
// for a descending tag.
std::vector<uint32_t> ModelOrder(const std::vector<ModelRow>& rows, const std::string& tag) {
  std::vector<std::pair<std::string, uint32_t>> keyed;
  for (uint32_t i = 0; i < rows.size(); ++i) {
    std::string k;
    // Pads the name with spaces to the 12 bytes the NAME field stores, as the "abc" case of the
    // round-trip test shows. A name must not be longer than 12 characters.
    if (tag == "BYNAME" || tag == "NAMEDESC") k = rows[i].name + std::string(12 - rows[i].name.size(), ' ');
    if (tag == "BYQTY") k = IntegerKey(rows[i].qty);
    if (tag == "BYKEY") k = rows[i].key;
    keyed.emplace_back(k, i + 1);
  }
  // Sorting the pairs orders equal keys by record number.
  std::sort(keyed.begin(), keyed.end());
  // Reversing the whole list also reverses the ties. Under NAMEDESC, two records with the same
  // name are expected with the higher record number first. Any other tag name leaves every key
  // empty, which gives record-number order.
  if (tag == "NAMEDESC") std::reverse(keyed.begin(), keyed.end());
  std::vector<uint32_t> order;
  for (auto& [k, r] : keyed) order.push_back(r);
  return order;
}

}  // namespace

// Each test gets its own temporary directory, with the table at T.dbf inside it.
class TableEngine : public ::testing::Test {
 protected:
  TempDir dir;
  std::string dbf = dir / "T.dbf";
};

// Each case writes text through Assign on a new record and reads the stored field text back.
TEST_F(TableEngine, FieldValuesRoundTripByType) {
  auto t = MakeTable(dbf, {{"BYNAME", "NAME"}});
  struct Case {
    const char* field;
    std::string text;
    std::string stored_as;
  } cases[] = {
      {"NAME", "abc", "abc         "},
      {"NAME", "a longer name than fits", "a longer nam"},
      {"QTY", "-42", "-42"},
      {"PRICE", "123.456", "    123.46"},
      {"PRICE", "-0.004", "      0.00"},
      {"RATE", "123.4567", "123.4567"},
      {"RATE", "-0.5", "-0.5000"},
      {"RATE", "", "0.0000"},
      {"KEY", std::string("\0\x01 \xff", 4), std::string("\0\x01 \xff  ", 6)},
  };
  // For example, PRICE "123.456" rounds to two decimals and is right-aligned in width 10. "-0.004"
  // becomes "0.00" with no sign. KEY keeps NUL and 0xff bytes and pads with spaces to 6 bytes.
  for (const Case& c : cases) {
    t->AppendBlank();
    t->Field(c.field)->Assign(c.text);
    const uint32_t recno = t->Append();
    ASSERT_TRUE(t->Go(recno));
    EXPECT_EQ(t->Field(c.field)->Str(), c.stored_as) << c.field << " <- " << c.text;
  }
  // Currency keeps four decimals exactly; integers their full range.
  t->AppendBlank();
  t->Field("RATE")->AssignCurrency(INT64_C(922337203685477));
  t->Field("QTY")->AssignInt(INT32_MIN);
  ASSERT_TRUE(t->Go(t->Append()));
  EXPECT_EQ(t->Field("RATE")->AsCurrency(), INT64_C(922337203685477));
  EXPECT_EQ(t->Field("QTY")->AsInt(), INT32_MIN);
  // 2^40 lies outside the 32-bit range of QTY, so the assignment throws instead of truncating.
  EXPECT_THROW(t->Field("QTY")->AssignInt(INT64_C(1) << 40), TTableError);
}

TEST_F(TableEngine, SeekExactPartialAfterAndEnd) {
  // NAMEDESC is the only tag built descending. The rows are: 1 delta/40/key 400, 2 alpha/-10/key
  // 100 B1, 3 charlie/30/key 300, 4 alphabet/20/key 100 B2.
  auto t = MakeTable(dbf, {{"BYNAME", "NAME"}, {"BYQTY", "QTY"}, {"BYKEY", "KEY"}, {"NAMEDESC", "NAME", "", false, true}});
  AppendRow(*t, "delta", 40, 4, BinKey(400, "T "));
  AppendRow(*t, "alpha", -10, 1, BinKey(100, "B1"));
  AppendRow(*t, "charlie", 30, 3, BinKey(300, "C "));
  AppendRow(*t, "alphabet", 20, 2, BinKey(100, "B2"));

  struct Case {
    const char* tag;
    std::string key;
    bool partial;
    TSeekResult result;
    uint32_t recno;  // the record found, or the one after
  } cases[] = {
      {"BYNAME", "alpha", false, TSeekResult::Found, 2},
      {"BYNAME", "alphab", false, TSeekResult::After, 4},
      {"BYNAME", "alphab", true, TSeekResult::Found, 4},
      {"BYNAME", "b", false, TSeekResult::After, 3},
      {"BYNAME", "zulu", false, TSeekResult::Eof, 0},
      {"BYKEY", BinKey(100, "B2"), false, TSeekResult::Found, 4},
      {"BYKEY", BinKey(100, "").substr(0, 4), true, TSeekResult::Found, 2},
      {"BYKEY", BinKey(200, "T "), false, TSeekResult::After, 3},
      {"BYKEY", BinKey(500, "T "), false, TSeekResult::Eof, 0},
  };
  // A non-partial seek pads the key with spaces, so "alphab" sorts before "alphabet" and lands
  // After on record 4. A partial seek matches the prefix. The 4-byte BYKEY prefix finds record 2
  // because B1 sorts before B2.
  for (const Case& c : cases) {
    ASSERT_TRUE(t->SelectTag(c.tag));
    EXPECT_EQ(t->Seek(c.key, c.partial), c.result) << c.tag << " " << c.key;
    if (c.result != TSeekResult::Eof) EXPECT_EQ(t->RecNo(), c.recno) << c.key;
    else EXPECT_TRUE(t->Eof());
  }
  // A descending tag seeks in its own order: the first key at or below.
  ASSERT_TRUE(t->SelectTag("NAMEDESC"));
  // The descending order is delta, charlie, alphabet, alpha. "b" falls between charlie and
  // alphabet. "a" padded with spaces sorts below alpha, so nothing lies at or below it.
  EXPECT_EQ(t->Seek("b"), TSeekResult::After);
  EXPECT_EQ(t->Field("NAME")->Trimmed(), "alphabet");
  EXPECT_EQ(t->Seek("alpha"), TSeekResult::Found);
  EXPECT_EQ(t->RecNo(), 2u);
  EXPECT_FALSE(t->Skip(1));
  EXPECT_EQ(t->Seek("a"), TSeekResult::Eof);
  ASSERT_TRUE(t->SelectTag("byqty"));  // tag names compare without case
  EXPECT_EQ(t->SeekNumber(-10), TSeekResult::Found);
  EXPECT_EQ(t->RecNo(), 2u);
  // No key equals 25, so the seek stops on the next larger key, which is 30.
  EXPECT_EQ(t->SeekNumber(25), TSeekResult::After);
  EXPECT_EQ(t->Field("QTY")->AsInt(), 30);
  // A failed SelectTag leaves the previous tag selected. Name() gives the tag's stored spelling.
  EXPECT_FALSE(t->SelectTag("nosuch"));
  EXPECT_EQ(t->SelectedTag()->Name(), "BYQTY");
}

TEST_F(TableEngine, TagsFollowAppendsAndKeyChangesThroughSplits) {
  // Index pages written through, or held back and written by flushes and
  // at the close.
  for (bool deferred : {false, true}) {
    SCOPED_TRACE(deferred ? "deferred index writes" : "index written through");
    // MakeTable creates the files anew, so the ones left by the previous pass are removed first.
    std::filesystem::remove(dbf);
    std::filesystem::remove(WithExtension(dbf, ".cdx"));
    std::vector<TTagDef> tags = {
        {"BYNAME", "NAME"}, {"BYQTY", "QTY"}, {"BYKEY", "KEY"}, {"COMBO", "NAME + STR(QTY,7)"},
        {"NAMEDESC", "name", "", false, true}};
    auto t = MakeTable(dbf, tags);
    t->SetIndexWritesDeferred(deferred);
    // A fixed seed makes every run build the same rows.
    std::mt19937 rng(7);
    std::vector<ModelRow> rows;
    auto random_name = [&] {
      std::string s;
      // Names are 1 to 10 letters from a to f. They always fit the 12-byte field and often repeat,
      // giving many duplicate keys.
      for (int i = 0, n = 1 + rng() % 10; i < n; ++i) s += static_cast<char>('a' + rng() % 6);  // many duplicates
      return s;
    };
    for (int i = 0; i < 3000; ++i) {
      // QTY lies in -1000..1000 and the key number in 0..499, so BYQTY and BYKEY also get
      // duplicates.
      ModelRow r{random_name(), static_cast<int32_t>(rng() % 2001) - 1000, BinKey(rng() % 500, "Q1")};
      AppendRow(*t, r.name, r.qty, 0, r.key);
      rows.push_back(r);
      // Flushes at i = 0, 700, 1400, 2100 and 2800, so the flushes fall between appends as well as
      // at the close.
      if (i % 700 == 0) t->FlushIndexWrites();
    }
    // Change keys of records in place: old entries leave, new ones come.
    for (int i = 0; i < 800; ++i) {
      // A record may be picked more than once. The model row changes with it, so the expected
      // orders stay correct. KEY is never changed here, so BYKEY only checks that key changes
      // elsewhere leave it intact.
      const uint32_t recno = 1 + rng() % rows.size();
      ASSERT_TRUE(t->Go(recno));
      rows[recno - 1].name = random_name();
      rows[recno - 1].qty = static_cast<int32_t>(rng() % 50);
      t->Field("NAME")->Assign(rows[recno - 1].name);
      t->Field("QTY")->AssignInt(rows[recno - 1].qty);
      t->Update();
    }
    auto check_all = [&](TCbTable& table) {
      for (const char* tag : {"BYNAME", "BYQTY", "BYKEY", "NAMEDESC"}) {
        ASSERT_TRUE(table.SelectTag(tag));
        EXPECT_EQ(WalkTag(table), ModelOrder(rows, tag)) << tag;
      }
      std::vector<std::pair<std::string, uint32_t>> combo;
      // COMBO's key is the padded name followed by STR(QTY,7). Every QTY here fits in 7
      // characters, so no key holds asterisks.
      for (uint32_t i = 0; i < rows.size(); ++i)
        combo.emplace_back(rows[i].name + std::string(12 - rows[i].name.size(), ' ') + FoxStr(rows[i].qty, 7, 0), i + 1);
      std::sort(combo.begin(), combo.end());
      std::vector<uint32_t> want;
      for (auto& c : combo) want.push_back(c.second);
      ASSERT_TRUE(table.SelectTag("COMBO"));
      EXPECT_EQ(WalkTag(table), want);
    };
    check_all(*t);
    t.reset();  // a clean close: the index is reopened as it is, not rebuilt

    std::string error;
    // The table is opened shared this time, and the index is attached to it with OpenIndex.
    t = TCbTable::Open(dbf, TAccessMode::Shared, false, &error);
    ASSERT_TRUE(t) << error;
    ASSERT_TRUE(t->OpenIndex(WithExtension(dbf, ".cdx"), nullptr, &error)) << error;
    EXPECT_EQ(t->RecordCount(), rows.size());
    // An empty reason means the index was used as found on disk rather than rebuilt.
    EXPECT_TRUE(t->IndexRebuildReason().empty()) << t->IndexRebuildReason();
    check_all(*t);
  }
}

TEST_F(TableEngine, DeferredIndexPagesAreWholeOnDiskAfterEachFlush) {
  // Ascending keys, as the data log appends them: each one changes the
  // right-hand leaf and every parent above it. What a flush leaves in the
  // files must read back alone, as after a killed process.
  auto t = MakeTable(dbf, {{"BYKEY", "KEY"}});
  t->SetIndexWritesDeferred(true);
  // The copies are taken while the table is still open, so they hold only what the flushes have
  // written.
  const std::string copy = dir / "copy.dbf";
  for (uint32_t n = 1; n <= 6000; ++n) {
    AppendRow(*t, "n", static_cast<int32_t>(n), 0, BinKey(n, "P "));
    // A flush and a check follow every 1500 appends, four times in all.
    if (n % 1500 != 0) continue;
    t->FlushIndexWrites();
    std::filesystem::copy_file(dbf, copy, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(WithExtension(dbf, ".cdx"), WithExtension(copy, ".cdx"),
                               std::filesystem::copy_options::overwrite_existing);
    std::string error;
    // The copy is opened read-only, so reading it cannot repair anything.
    auto c = TCbTable::Open(copy, TAccessMode::Shared, true, &error);
    ASSERT_TRUE(c) << error;
    ASSERT_TRUE(c->OpenIndex(WithExtension(copy, ".cdx"), nullptr, &error)) << error;
    EXPECT_TRUE(c->IndexRebuildReason().empty()) << c->IndexRebuildReason();
    ASSERT_TRUE(c->SelectTag("BYKEY"));
    std::vector<uint32_t> want(n);
    std::iota(want.begin(), want.end(), 1u);
    EXPECT_EQ(WalkTag(*c), want) << "after " << n;
    // Probes every 97th key (1, 98, 195, ...). Record k holds key k, so each hit must sit on
    // record k.
    for (uint32_t k = 1; k <= n; k += 97) {
      EXPECT_EQ(c->Seek(BinKey(k, "P ")), TSeekResult::Found) << k;
      EXPECT_EQ(c->RecNo(), k);
    }
  }
}

TEST_F(TableEngine, WriteInPlaceRewritesFieldsOutsideEveryKey) {
  auto t = MakeTable(dbf, {{"BYKEY", "KEY"}});
  AppendRow(*t, "one", 1, 0, BinKey(1, "T "));
  AppendRow(*t, "two", 2, 0, BinKey(2, "T "));
  // These are the little-endian bytes of the integer 7, written over QTY.
  const uint8_t qty[4] = {7, 0, 0, 0};
  t->WriteInPlace(1, *t->Field("QTY"), qty);
  // KEY is part of the tag BYKEY, so a direct write to it is refused.
  EXPECT_THROW(t->WriteInPlace(1, *t->Field("KEY"), std::span<const uint8_t>(qty, 4)), TTableError);
  // Bytes that run from a free field into a key field are refused too.
  const uint8_t wide[16] = {};
  EXPECT_THROW(t->WriteInPlace(1, *t->Field("RATE"), wide), TTableError);
  // Record 3 does not exist: only two rows were appended.
  EXPECT_THROW(t->WriteInPlace(3, *t->Field("QTY"), qty), TTableError);
  ASSERT_TRUE(t->Go(1));
  EXPECT_EQ(t->Field("QTY")->AsInt(), 7);
  t.reset();
  std::string error;
  // Reopening read-only shows that the write reached the file and left the other fields and
  // records unchanged.
  t = TCbTable::Open(dbf, TAccessMode::Shared, true, &error);
  ASSERT_TRUE(t) << error;
  ASSERT_TRUE(t->Go(1));
  EXPECT_EQ(t->Field("QTY")->AsInt(), 7);
  EXPECT_EQ(t->Field("NAME")->Trimmed(), "one");
  ASSERT_TRUE(t->Go(2));
  EXPECT_EQ(t->Field("QTY")->AsInt(), 2);
}

TEST_F(TableEngine, SkipSteps) {
  auto t = MakeTable(dbf, {{"BYQTY", "QTY"}});
  // Records 1 to 5 get QTY 50, 10, 40, 20 and 30. Tag order is therefore 10(2), 20(4), 30(5),
  // 40(3), 50(1).
  for (int q : {50, 10, 40, 20, 30}) AppendRow(*t, "x", q, 0, "k");
  ASSERT_TRUE(t->SelectTag("BYQTY"));
  ASSERT_EQ(t->SeekNumber(30), TSeekResult::Found);
  EXPECT_TRUE(t->Skip(2));
  EXPECT_EQ(t->Field("QTY")->AsInt(), 50);
  EXPECT_FALSE(t->Skip(1));
  EXPECT_TRUE(t->Eof());
  // At end of file, RecNo is one past the last record: 5 + 1 = 6.
  EXPECT_EQ(t->RecNo(), 6u);
  EXPECT_TRUE(t->Skip(-1));  // from the end back onto the last record
  EXPECT_EQ(t->Field("QTY")->AsInt(), 50);
  // A skip past the top fails with Bof set but leaves the table on the first record of the tag.
  EXPECT_FALSE(t->Skip(-10));
  EXPECT_TRUE(t->Bof());
  EXPECT_EQ(t->Field("QTY")->AsInt(), 10);
  // Without a tag, Skip follows record numbers: from record 2, two steps reach record 4, whose QTY
  // is 20.
  t->SelectRecordOrder();
  ASSERT_TRUE(t->Go(2));
  EXPECT_TRUE(t->Skip(2));
  EXPECT_EQ(t->Field("QTY")->AsInt(), 20);
}

TEST_F(TableEngine, EmptyTable) {
  auto t = MakeTable(dbf, {{"BYNAME", "NAME"}});
  ASSERT_TRUE(t->SelectTag("BYNAME"));
  // Top on an empty tag fails and sets Eof.
  EXPECT_FALSE(t->Top());
  EXPECT_TRUE(t->Eof());
  EXPECT_EQ(t->Seek("a"), TSeekResult::Eof);
  EXPECT_EQ(t->RecordCount(), 0u);
  EXPECT_THROW(t->Field("NAME")->Assign("x"), TTableError);  // no current record
}

TEST_F(TableEngine, MovingAwayStoresChanges) {
  auto t = MakeTable(dbf, {{"BYNAME", "NAME"}});
  AppendRow(*t, "one", 1, 0, "a");
  AppendRow(*t, "two", 2, 0, "b");
  ASSERT_TRUE(t->Go(1));
  // The change is only pending in the record buffer. No Update is called.
  t->Field("NAME")->Assign("zzz");
  // Moving to another record must store the pending change and update the index.
  ASSERT_TRUE(t->Go(2));
  ASSERT_TRUE(t->SelectTag("BYNAME"));
  EXPECT_EQ(t->Seek("zzz"), TSeekResult::Found);
  EXPECT_EQ(t->RecNo(), 1u);
}

TEST_F(TableEngine, AccessModesExcludeEachOther) {
  { auto t = MakeTable(dbf, {{"BYNAME", "NAME"}}); }
  struct Case {
    TAccessMode first;
    bool first_read_only;
    TAccessMode second;
    bool second_read_only;
    bool second_opens;
  } cases[] = {
      {TAccessMode::Shared, false, TAccessMode::Shared, false, true},
      {TAccessMode::Shared, false, TAccessMode::Exclusive, false, false},
      {TAccessMode::Exclusive, false, TAccessMode::Shared, true, false},
      {TAccessMode::DenyWrite, false, TAccessMode::Shared, true, true},
      {TAccessMode::DenyWrite, false, TAccessMode::Shared, false, false},
      {TAccessMode::Shared, false, TAccessMode::DenyWrite, false, false},
      {TAccessMode::Shared, true, TAccessMode::DenyWrite, false, true},
  };
  for (const Case& c : cases) {
    std::string error;
    // Both handles go out of scope at the end of each case, so every case starts with the file
    // closed.
    auto a = TCbTable::Open(dbf, c.first, c.first_read_only, &error);
    ASSERT_TRUE(a) << error;
    auto b = TCbTable::Open(dbf, c.second, c.second_read_only, &error);
    EXPECT_EQ(static_cast<bool>(b), c.second_opens)
        << static_cast<int>(c.first) << "/" << static_cast<int>(c.second) << " " << error;
  }
}

// Other FoxPro-family engines on Linux lock whole files with flock: the
// table and its index are held that way too, and such a hold is respected.
TEST_F(TableEngine, WholeFileLocksOfAnotherEngineAreTakenAndRespected) {
  { auto t = MakeTable(dbf, {{"BYNAME", "NAME"}}); }
  const std::string cdx = WithExtension(dbf, ".cdx");
  // Opens a descriptor of its own and tries a non-blocking flock, then closes it, which drops any
  // lock granted. flock locks on separate opens conflict even within one process, so this acts as
  // another program.
  auto other_locks = [](const std::string& file, int how) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << file;
    const bool granted = ::flock(fd, how | LOCK_NB) == 0;
    ::close(fd);
    return granted;
  };
  TDataModuleCodeBase module;
  // The other engine sees ours.
  for (TAccessMode mode : {TAccessMode::Exclusive, TAccessMode::Shared}) {
    std::string error;
    // OpenTable opens the table together with its index, as HasIndex confirms.
    auto ours = module.OpenTable(dbf, mode, &error);
    ASSERT_TRUE(ours && ours->HasIndex()) << error;
    const bool exclusive = mode == TAccessMode::Exclusive;
    for (const std::string& file : {dbf, cdx}) {
      EXPECT_FALSE(other_locks(file, LOCK_EX)) << file;
      // A shared hold by us still lets the other engine take a shared lock. An exclusive hold
      // refuses both kinds.
      EXPECT_EQ(other_locks(file, LOCK_SH), !exclusive) << file;
    }
  }
  // Ours sees the other engine's: its exclusive hold keeps every open out,
  // its shared hold keeps out an exclusive one; the table stays closed.
  struct Case {
    const std::string* file;
    int how;
    TAccessMode mode;
    bool opens;
  } cases[] = {
      {&dbf, LOCK_EX, TAccessMode::Shared, false},   {&dbf, LOCK_EX, TAccessMode::Exclusive, false},
      {&dbf, LOCK_SH, TAccessMode::Shared, true},    {&dbf, LOCK_SH, TAccessMode::Exclusive, false},
      {&cdx, LOCK_EX, TAccessMode::Shared, false},   {&cdx, LOCK_SH, TAccessMode::Exclusive, false},
      {&cdx, LOCK_SH, TAccessMode::Shared, true},
  };
  for (const Case& c : cases) {
    const int fd = ::open(c.file->c_str(), O_RDONLY | O_CLOEXEC);
    // The lock is taken on a separate open of the file, which stays held while OpenTable runs.
    // Closing fd releases it.
    ASSERT_EQ(::flock(fd, c.how), 0);
    std::string error;
    auto ours = module.OpenTable(dbf, c.mode, &error);
    EXPECT_EQ(static_cast<bool>(ours), c.opens) << *c.file << " " << c.how << " " << static_cast<int>(c.mode);
    if (!c.opens) {
      // A refused open must report that the file is in use, not some other failure.
      EXPECT_NE(error.find("in use by another program"), std::string::npos) << error;
    }
    ::close(fd);
  }
}

TEST_F(TableEngine, SharedWritersSeeEachOthersRecordsAndLocks) {
  { auto t = MakeTable(dbf, {{"BYNAME", "NAME"}}); }
  std::string error;
  auto a = TCbTable::Open(dbf, TAccessMode::Shared, false, &error);
  auto b = TCbTable::Open(dbf, TAccessMode::Shared, false, &error);
  ASSERT_TRUE(a && b) << error;
  ASSERT_TRUE(a->OpenIndex(WithExtension(dbf, ".cdx"), nullptr, &error)) << error;
  ASSERT_TRUE(b->OpenIndex(WithExtension(dbf, ".cdx"), nullptr, &error)) << error;
  ASSERT_TRUE(a->SelectTag("BYNAME") && b->SelectTag("BYNAME"));
  // Records 1 to 3 come from a and record 4 from b. Each handle must find the other's records
  // through the shared index.
  for (const char* name : {"m", "c", "x"}) AppendRow(*a, name, 1, 0, "k");
  AppendRow(*b, "a", 2, 0, "k");
  EXPECT_EQ(a->Seek("a"), TSeekResult::Found);
  EXPECT_EQ(b->Seek("x"), TSeekResult::Found);
  EXPECT_EQ(a->RecordCount(), 4u);

  // With this policy, a conflicting lock makes LockRecord and LockAppend return false instead of
  // waiting.
  TLockPolicy once{1, 0};
  a->SetLockPolicy(once);
  b->SetLockPolicy(once);
  // Record locks are per record: b is refused record 2 but gets record 3.
  EXPECT_TRUE(a->LockRecord(2));
  EXPECT_FALSE(b->LockRecord(2));
  EXPECT_TRUE(b->LockRecord(3));
  EXPECT_TRUE(a->LockAppend());
  EXPECT_FALSE(b->LockAppend());
  EXPECT_THROW(AppendRow(*b, "q", 1, 0, "k"), TTableError);  // append lock refused
  // UnlockAll drops a's record lock and its append lock, so b can now take both.
  a->UnlockAll();
  EXPECT_TRUE(b->LockRecord(2));
  EXPECT_TRUE(b->LockAppend());
}

TEST_F(TableEngine, ReadOnlyTableRefusesChanges) {
  {
    auto t = MakeTable(dbf, {{"BYNAME", "NAME"}});
    AppendRow(*t, "a", 1, 0, "k");
  }
  std::string error;
  // The third argument of Open requests read-only access.
  auto t = TCbTable::Open(dbf, TAccessMode::Shared, true, &error);
  ASSERT_TRUE(t) << error;
  EXPECT_THROW(t->Field("NAME")->Assign("b"), TTableError);
  EXPECT_THROW(t->AppendBlank(), TTableError);
}

TEST(KeyExpressions, FormsTheTablesUse) {
  // Fields are given by name, type, offset, width and decimals. Offsets start at 1, and each value
  // is placed at its offset in a 40-byte record filled with spaces.
  const std::vector<TDbfField> fields = {
      {"TOKENNO", 'I', 1, 4, 0, 0}, {"TOTALQTY", 'I', 5, 4, 0, 0}, {"SYMBOL", 'C', 9, 10, 0, 0},
      {"STRIKEP", 'F', 19, 10, 2, 0}, {"EXPIRYDATE", 'I', 29, 4, 0, 0}, {"OPTTYPE", 'C', 33, 2, 0, 0}};
  std::vector<uint8_t> rec(40, ' ');
  // Stores integers little-endian, as the engine reads 'I' fields.
  auto put_int = [&](size_t at, int32_t v) {
    for (int i = 0; i < 4; ++i) rec[at + i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
  };
  put_int(1, 500);
  put_int(5, 1234567);
  std::memcpy(&rec[9], "NIFTY", 5);
  std::memcpy(&rec[19], "   1234.50", 10);
  put_int(29, 36500);
  std::memcpy(&rec[33], "CE", 2);
  struct Case {
    const char* expr;
    std::string key;
  } cases[] = {
      {"STR(TokenNo,7) + STR(TOTALQTY)", "    500   1234567"},
      {"STR(EXPIRYDATE,5) + SYMBOL", "36500NIFTY     "},
      {"STR(EXPIRYDATE,5) + OPTTYPE + str(StrikeP,8,2) + SYMBOL ", "36500CE 1234.50NIFTY     "},
      {"Symbol ", "NIFTY     "},
      {"tokenno", IntegerKey(500)},
      {"STRIKEP", DoubleKey(1234.5)},
  };
  for (const Case& c : cases) {
    const TKeyExpression e = TKeyExpression::Compile(c.expr, fields);
    EXPECT_EQ(e.Evaluate(rec.data()), c.key) << c.expr;
    EXPECT_EQ(e.Length(), c.key.size()) << c.expr;
  }
  // These are refused: an unknown field, STR of a character field, + between a number and text, a
  // function outside the supported set, a dangling +, and an unclosed call.
  for (const char* bad : {"NOSUCH", "STR(SYMBOL)", "TOKENNO + SYMBOL", "UPPER(SYMBOL)", "SYMBOL +", "STR(TOKENNO,"})
    EXPECT_THROW(TKeyExpression::Compile(bad, fields), TTableFormatError) << bad;
}

TEST(KeyExpressions, StrAndNumericKeysOrderAsNumbers) {
  struct Case {
    double v;
    int width, decimals;
    const char* text;
  } cases[] = {{2.5, 3, 0, "  3"}, {-2.5, 3, 0, " -3"}, {1234.567, 8, 2, " 1234.57"}, {123456, 4, 0, "****"},
               {12.345, 5, 3, "12.35"}, {0, 10, 0, "         0"}};
  for (const Case& c : cases) EXPECT_EQ(FoxStr(c.v, c.width, c.decimals), c.text) << c.v;
  const std::vector<double> ordered = {-1e9, -2.5, -1, -0.001, 0, 0.001, 1, 2.5, 1e9};
  // Binary keys must compare as byte strings in numeric order, negatives and the 32-bit extremes
  // included.
  for (size_t i = 1; i < ordered.size(); ++i) EXPECT_LT(DoubleKey(ordered[i - 1]), DoubleKey(ordered[i]));
  const std::vector<int32_t> ints = {INT32_MIN, -5, -1, 0, 1, 5, INT32_MAX};
  for (size_t i = 1; i < ints.size(); ++i) EXPECT_LT(IntegerKey(ints[i - 1]), IntegerKey(ints[i]));
}

TEST_F(TableEngine, KeyChangeThatCannotReachTheIndexIsMendedAtTheNextOpen) {
  {
    auto t = MakeTable(dbf, {{"BYNAME", "NAME"}});
    AppendRow(*t, "old", 1, 0, "k");
  }
  std::string error;
  auto a = TCbTable::Open(dbf, TAccessMode::Shared, false, &error);
  auto b = TCbTable::Open(dbf, TAccessMode::Shared, false, &error);
  ASSERT_TRUE(a && b) << error;
  ASSERT_TRUE(a->OpenIndex(WithExtension(dbf, ".cdx"), nullptr, &error)) << error;
  a->SetLockPolicy({1, 0});
  // b holds the append lock, and a is allowed only one attempt at any lock.
  ASSERT_TRUE(b->LockAppend());  // another writer holds the table still
  ASSERT_TRUE(a->Go(1));
  a->Field("NAME")->Assign("new");
  // The new name is stored in the record, but Update throws because the index could not be
  // changed.
  EXPECT_THROW(a->Update(), TTableError);  // stored, but the index could not follow
  a.reset();
  b.reset();

  auto t = TCbTable::Open(dbf, TAccessMode::Exclusive, false, &error);
  ASSERT_TRUE(t && t->OpenIndex(WithExtension(dbf, ".cdx"), nullptr, &error)) << error;
  // A non-empty reason shows that this open rebuilt the index. Afterwards only the stored name
  // "new" is found.
  EXPECT_NE(t->IndexRebuildReason(), "");
  ASSERT_TRUE(t->SelectTag("BYNAME"));
  EXPECT_EQ(t->Seek("new"), TSeekResult::Found);
  EXPECT_EQ(t->Seek("old"), TSeekResult::Eof);
}
