// The table base: opening and creating a table with its index, and the
// field conversions every table uses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "xbase/CBDatabase.h"
#include "store/CommonTablesCB.h"
#include "store/MasterTesting.h"
#include "store/OHLTableCBv5.h"
#include "support/UtilsDir.h"
#include "testing/TempDir.h"

namespace {

const std::vector<TFieldDef> kFields = {
    {"CODE", 'C', 8}, {"AMOUNT", 'Y', 8}, {"STAMP", 'T', 8}, {"QTY", 'I', 4}, {"TEXT", 'C', 12}};
const std::vector<TTagDef> kTags = {{"TAGCODE", "CODE"}, {"TAGQTY", "QTY"}};

class Table : public TTableBase {
 public:
  Table() { InitEngine(); }
  int Open() { return OpenTable("Sample", kFields, kTags); }
};

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }


}  // namespace

class TableBase : public ::testing::Test {
 protected:
  TempDataRoot root;
  OperatorMessages messages;
  Table table;
  void SetUp() override {
    CheckOrMakeFullPath("\\zelvane\\masters\\");
    table.SetPath("\\zelvane\\masters\\");
  }
  std::string Real(const std::string& name) { return MapPath("\\zelvane\\masters\\" + name); }
};

TEST_F(TableBase, BothFilesMissingCreatesBoth) {
  EXPECT_EQ(table.RecordCount(), 0);  // closed
  ASSERT_EQ(table.Open(), 0);
  EXPECT_TRUE(table.IsOpen());
  EXPECT_TRUE(Exists(Real("Sample.dbf")));
  EXPECT_TRUE(Exists(Real("Sample.cdx")));
  EXPECT_EQ(table.FileName(), "\\zelvane\\masters\\Sample.dbf");
  EXPECT_EQ(table.IndexFileName(), "\\zelvane\\masters\\Sample.cdx");
  EXPECT_TRUE(table.Data()->SelectTag("tagqty"));
  EXPECT_TRUE(messages.lines.empty());
}

TEST_F(TableBase, MissingIndexIsCreatedFromTheTagList) {
  ASSERT_EQ(table.Open(), 0);
  for (int q : {3, 1, 2}) {
    table.Data()->AppendBlank();
    table.Data()->Field("qty")->AssignInt(q);
    table.Data()->Append();
  }
  EXPECT_TRUE(table.DeleteIndexFile());
  EXPECT_FALSE(table.IsOpen());
  EXPECT_FALSE(Exists(Real("Sample.cdx")));
  EXPECT_FALSE(table.DeleteIndexFile());  // nothing left to delete

  ASSERT_EQ(table.Open(), 0);
  EXPECT_TRUE(Exists(Real("Sample.cdx")));
  EXPECT_EQ(table.RecordCount(), 3);
  ASSERT_TRUE(table.Data()->SelectTag("TAGQTY"));
  std::vector<int> order;
  for (bool ok = table.Data()->Top(); ok; ok = table.Data()->Skip()) order.push_back(table.Data()->Field("QTY")->AsInt());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(table.Reindex());
}

TEST_F(TableBase, MissingDirectoryFailsWithTheMessage) {
  table.SetPath("\\zelvane\\nosuchdir\\");
  EXPECT_EQ(table.Open(), -1);
  EXPECT_FALSE(table.IsOpen());
  ASSERT_EQ(messages.lines.size(), 1u);
  EXPECT_EQ(messages.lines[0], "Error in Opening File " + MapPath("\\zelvane\\nosuchdir\\Sample.dbf"));
  EXPECT_EQ(table.RecordCount(), 0);
}

TEST_F(TableBase, ExclusiveTableRefusesASecondOpener) {
  table.SetAccessMode(2);
  ASSERT_EQ(table.Open(), 0);
  Table other;
  other.SetPath("\\zelvane\\masters\\");
  other.SetAccessMode(7);  // any other number opens shared
  EXPECT_EQ(other.Open(), -1);
  EXPECT_EQ(messages.lines.size(), 1u);
  table.CloseTable();
  EXPECT_EQ(other.Open(), 0);
}

TEST_F(TableBase, CurrencyThroughItsText) {
  ASSERT_EQ(table.Open(), 0);
  TCbTable& t = *table.Data();
  t.AppendBlank();
  WriteCurrencyField(*t.Field("AMOUNT"), 1234567);
  t.Append();
  ASSERT_TRUE(t.Go(1));
  EXPECT_EQ(t.Field("AMOUNT")->Str(), "123.4567");
  EXPECT_EQ(ReadCurrencyField(*t.Field("AMOUNT")), 1234567);
  EXPECT_EQ(ReadCurrencyField(*t.Field("TEXT")), 0);  // blank text
  struct Case {
    const char* text;
    int64_t value;
  } cases[] = {{"", 0},           {"   ", 0},          {"123.4567", 1234567}, {"-0.0001", -1},
               {"42", 420000},    {"1.5", 15000},     {"0.00005", 1},        {"-2.00004", -20000},
               {" 99.9 ", 999000}, {"12abc", 120000}};
  for (const Case& c : cases) EXPECT_EQ(ParseFixed4(c.text), c.value) << c.text;
  for (int64_t v : {INT64_C(0), INT64_C(1), INT64_C(-1), INT64_C(-9999), INT64_C(123456789012345)})
    EXPECT_EQ(ParseFixed4(FormatFixed4(v)), v);
}

TEST_F(TableBase, DateTimeFieldText) {
  struct Case {
    const char* text;
    TDateTime value;
  } cases[] = {
      {"2024051709:15:30", EncodeDateTime(2024, 5, 17, 9, 15, 30)},
      {"1899123000:00:00", EncodeDateTime(1899, 12, 30)},
      {"0000000000:00:00", 0},
      {"0000000012:30:00", 0},  // no date: 0 whatever the time
      {"2024130109:15:30", 0},  // month 13
      {"2023022900:00:00", 0},  // not a leap year
      {"2024022900:00:00", EncodeDateTime(2024, 2, 29)},
      {"2024051724:00:00", 0},
      {"2024051709:60:00", 0},
      {"20240517", 0},
      {"2024O51709:15:30", 0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(DateTimeFromFieldText(c.text), c.value) << c.text;

  ASSERT_EQ(table.Open(), 0);
  TCbTable& t = *table.Data();
  const TDateTime when = EncodeDateTime(2024, 5, 17, 23, 59, 59, 500);
  t.AppendBlank();
  t.Field("STAMP")->AssignDateTime(when);
  t.Append();
  t.AppendBlank();
  t.Append();
  ASSERT_TRUE(t.Go(1));
  EXPECT_EQ(t.Field("STAMP")->Str(), "2024051723:59:59");
  EXPECT_DOUBLE_EQ(ReadDateTimeField(*t.Field("STAMP")), EncodeDateTime(2024, 5, 17, 23, 59, 59));
  EXPECT_NEAR(t.Field("STAMP")->AsDateTime(), when, 1e-9);
  ASSERT_TRUE(t.Go(2));
  EXPECT_EQ(ReadDateTimeField(*t.Field("STAMP")), 0);
}

TEST_F(TableBase, DataModuleNeverOverwritesATable) {
  TDataModuleCodeBase module;
  const std::string path = Real("W5RTData240517.dbf");
  const std::vector<TFieldDef> fields = {{"Key", 'Z', 6}, {"SeqNo", 'I', 4}, {"Data", 'Z', 24}};
  std::string error;
  ASSERT_TRUE(module.CreateTable(path, fields, {{"Main", "Key"}}, &error)) << error;
  EXPECT_FALSE(module.CreateTable(path, fields, {{"Main", "Key"}}, &error));
  auto t = module.OpenTable(path, TAccessMode::Exclusive, &error);
  ASSERT_TRUE(t) << error;
  EXPECT_TRUE(t->SelectTag("Main"));
  EXPECT_FALSE(module.OpenTable(path, TAccessMode::Shared, &error));  // it is exclusive
}

// The server's own tables meet an index whose tag another program changed
// (a FOR condition, a unique tag, or garbage in the option bits): each builds
// its index anew from its own tags, opens, and says so in one log line.
TEST_F(TableBase, ServerTablesRebuildAForeignTagFromTheirOwnTags) {
  struct Case {
    const char* what;
    std::function<std::unique_ptr<TTableBase>(TFrameMemo&)> open;  // null when it failed
    const char* cdx;
    uint8_t bits;
  };
  const std::string dir = "\\zelvane\\database\\logs\\";
  CheckOrMakeFullPath(dir);
  auto opener = [&](auto make, auto open_ok) {
    return [=](TFrameMemo& memo) -> std::unique_ptr<TTableBase> {
      auto t = make();
      TTableBase::InitEngine();
      t->SetPath(dir);
      t->SetLog(&memo);
      if (!open_ok(*t)) return nullptr;
      return t;
    };
  };
  const Case cases[] = {
      {"Profiles with a FOR tag",
       opener([] { return std::make_unique<TProfileTable>(); }, [](TProfileTable& t) { return t.Open(); }),
       "Profiles.cdx", 0x08},
      {"WorkDone with a unique tag",
       opener([] { return std::make_unique<TApplLogTable>(); }, [](TApplLogTable& t) { return t.Open(); }),
       "WorkDone.cdx", 0x01},
      {"OHLCV5 with garbage bits",
       opener([] { return std::make_unique<TOHLCTable>(); }, [](TOHLCTable& t) { return t.OpenOHLC() == 0; }),
       "OHLCV5.cdx", 0x09},
  };
  for (const Case& c : cases) {
    {
      TFrameMemo memo;
      ASSERT_TRUE(c.open(memo)) << c.what;
    }
    // Our layout: the first tag's header at 1024, its option bits at 14.
    const std::string cdx = MapPath(dir + c.cdx);
    std::string bytes = ReadFileText(cdx);
    bytes[1024 + 14] = static_cast<char>(bytes[1024 + 14] | c.bits);
    WriteFileText(cdx, bytes);
    TFrameMemo memo;
    auto t = c.open(memo);
    ASSERT_TRUE(t) << c.what;
    EXPECT_TRUE(t->IsOpen()) << c.what;
    size_t said = 0;
    for (const std::string& line : memo.Lines()) said += line.find("Index rebuilt: ") != std::string::npos;
    EXPECT_EQ(said, 1u) << c.what;
  }
}
