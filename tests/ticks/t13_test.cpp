// Tick files into T13 trade files: the record, the date rule, the
// re-lettering of index scrips, the seven outputs and the operator command.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <filesystem>

#include "store/TickTesting.h"
#include "support/UtilsDir.h"
#include "testing/TempDir.h"
#include "ticks/ConvertT2toT13.h"

namespace {

std::string TickFile(const std::vector<Tick2>& ticks) {
  std::string s;
  for (const Tick2& t : ticks) s += RawBytes(t);
  return s;
}

std::vector<TTick13Record> Records(const std::string& bytes) {
  std::vector<TTick13Record> out(bytes.size() / TTick13Record::kSize);
  for (size_t i = 0; i < out.size(); ++i)
    std::memcpy(out[i].bytes, bytes.data() + i * TTick13Record::kSize, TTick13Record::kSize);
  return out;
}

TT13Conversion Converted(const std::vector<Tick2>& ticks) {
  TT13Conversion c(TickFile(ticks));
  c.Run();
  return c;
}

size_t OutputIndex(const std::string& suffix) {
  for (size_t i = 0; i < TT13Conversion::kOutputs; ++i)
    if (suffix == TT13Conversion::kSuffixes[i]) return i;
  ADD_FAILURE() << suffix;
  return 0;
}

const int32_t kJan5 = TickAtTime(2024, 1, 5, 9, 15, 0);

}  // namespace

TEST(T13Record, TradeKeepsScripTimePriceDayVolumeAndLetter) {
  Tick2 t = MakeTrade('N', 22, kJan5, 101.5f, 5000);
  t.SetI32(tick2::kTradeQty, 10);  // the last trade's quantity is not kept
  const auto r = Records(Converted({t}).Output(OutputIndex("N.T13")));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].ScripNo(), 22);
  EXPECT_EQ(r[0].Time(), kJan5);
  EXPECT_FLOAT_EQ(r[0].Price(), 101.5f);
  EXPECT_EQ(r[0].Quantity(), 5000);
  EXPECT_EQ(r[0].Letter(), 'T');
}

TEST(T13Record, VariantTradeTakesItsQuantityFromOffset15) {
  Tick2 z = MakeTick('B', 500, 'Z', kJan5);
  z.SetF32(tick2::kTradePrice, 7.25f);
  z.SetI32(tick2::kTradeQty, -40);
  z.SetF32(tick2::kTradeVolume, 99999.0f);
  z.SetU8(tick2::kTradeFlag, 'S');
  const auto r = Records(Converted({z}).Output(OutputIndex("B.T13")));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].ScripNo(), 500);
  EXPECT_EQ(r[0].Time(), kJan5);
  EXPECT_FLOAT_EQ(r[0].Price(), 7.25f);
  EXPECT_EQ(r[0].Quantity(), -40);
  EXPECT_EQ(r[0].Letter(), 'S');
}

TEST(T13Record, OnlyTradesAreKept) {
  const auto c = Converted({MakeDepth('N', 1, kJan5, 'B', 1, 10.0f, 5), MakeDayRange('N', 1, kJan5, 1, 2, 1),
                            MakeTick('N', 1, 'P', kJan5), MakeCompact('N', 1, kJan5, 1, 9.0f, 9.5f, 10, 20)});
  for (size_t i = 0; i < TT13Conversion::kOutputs; ++i) EXPECT_TRUE(c.Output(i).empty()) << i;
}

struct LetterCase {
  char exchange;
  int32_t scrip;
  const char* suffix;
};

class T13Lettering : public ::testing::TestWithParam<LetterCase> {};

TEST_P(T13Lettering, GoesToTheFileOfItsExchange) {
  const LetterCase& p = GetParam();
  const auto c = Converted({MakeTrade(p.exchange, p.scrip, kJan5, 1.0f, 1)});
  for (size_t i = 0; i < TT13Conversion::kOutputs; ++i)
    EXPECT_EQ(c.Output(i).size(), TT13Conversion::kSuffixes[i] == std::string(p.suffix) ? 17u : 0u)
        << p.exchange << " " << p.scrip << " " << TT13Conversion::kSuffixes[i];
}

INSTANTIATE_TEST_SUITE_P(
    IndexScripsAndLetters, T13Lettering,
    ::testing::Values(LetterCase{'N', 13460, "B.T13"}, LetterCase{'X', 13456, "B.T13"},
                      LetterCase{'F', 13467, "B.T13"}, LetterCase{'N', 13468, "N.T13"},
                      LetterCase{'N', 13455, "N.T13"}, LetterCase{'F', 8697, "N.T13"},
                      LetterCase{'B', 8696, "N.T13"}, LetterCase{'M', 8699, "N.T13"},
                      LetterCase{'F', 8700, "F.T13"}, LetterCase{'M', 10, "M.T13"}, LetterCase{'U', 10, "UN.T13"},
                      LetterCase{'X', 10, "X.T13"}, LetterCase{'R', 10, "R.T13"}, LetterCase{'E', 10, "R.T13"},
                      LetterCase{'B', 10, "B.T13"}));

TEST(T13DateRule, LaterTradesOnAnotherDateTakeThePreviousTradesTime) {
  const int32_t jan4 = TickAtTime(2024, 1, 4, 15, 0, 0);
  const int32_t jan6 = TickAtTime(2024, 1, 6, 10, 0, 0);
  const int32_t later = TickAtTime(2024, 1, 5, 9, 20, 0);
  const auto r = Records(Converted({MakeTrade('N', 1, kJan5, 1, 1), MakeTick('N', 1, 'P', jan6),
                                    MakeTrade('N', 2, jan4, 1, 1), MakeTrade('F', 9000, jan6, 1, 1),
                                    MakeTrade('N', 3, jan6, 1, 1), MakeTrade('N', 4, later, 1, 1)})
                             .Output(OutputIndex("N.T13")));
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].Time(), kJan5);
  EXPECT_EQ(r[1].Time(), kJan5);  // the day before
  EXPECT_EQ(r[2].Time(), kJan5);  // the day after, behind an F&O trade that was held too
  EXPECT_EQ(r[3].Time(), later);  // the same day keeps its own time
}

TEST(T13DateRule, ALeadingUntimedTradeDoesNotSetTheDate) {
  const int32_t jan6 = TickAtTime(2024, 1, 6, 10, 0, 0);
  const auto r = Records(Converted({MakeTrade('N', 1, 0, 1, 1), MakeTrade('N', 2, kJan5, 1, 1),
                                    MakeTrade('N', 3, jan6, 1, 1)})
                             .Output(OutputIndex("N.T13")));
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].Time(), 0);
  EXPECT_EQ(r[1].Time(), kJan5);
  EXPECT_EQ(r[2].Time(), kJan5);
}

TEST(T13Files, NamesAndPartialRecords) {
  EXPECT_EQ(TT13Conversion::OutputName("/x/20240105.t2", OutputIndex("M.T13")), "/x/20240105M.T13");
  EXPECT_EQ(TT13Conversion::OutputName("/x/20240105.t2", OutputIndex("UN.T13")), "/x/20240105UN.T13");
  const std::string one = RawBytes(MakeTrade('N', 1, kJan5, 1, 1));
  struct {
    std::string bytes;
    size_t records;
  } cases[] = {{one + std::string(23, 'z'), 1}, {one.substr(0, 23), 0}, {"", 0}};
  for (const auto& c : cases) {
    TT13Conversion conv(c.bytes);
    conv.Run();
    EXPECT_EQ(conv.Count(), c.records) << c.bytes.size();
    EXPECT_EQ(conv.Output(OutputIndex("N.T13")).size(), 17 * c.records) << c.bytes.size();
  }
}

TEST(T13Files, EmptyStreamsLeaveExistingFilesAndOthersAreReplacedWhole) {
  TempDir dir;
  WriteFileText(dir / "20240105M.T13", "old mcx");
  WriteFileText(dir / "20240105N.T13", "old nse cash bytes that are longer");
  WriteFileText(dir / "20240105.t2", TickFile({MakeTrade('N', 5, kJan5, 2, 3), MakeTick('M', 6, 'P', kJan5)}));
  std::string error;
  ASSERT_TRUE(ConvertT2File(dir / "20240105.t2", dir / "20240105.t2", &error)) << error;
  EXPECT_EQ(ReadFileText(dir / "20240105M.T13"), "old mcx");
  EXPECT_EQ(ReadFileText(dir / "20240105N.T13").size(), 17u);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"20240105.t2", "20240105M.T13", "20240105N.T13"}));  // no temporaries
}

TEST(T13Files, AnOutputThatCannotBeWrittenIsAFailureNamingIt) {
  TempDir dir;
  WriteFileText(dir / "d.t2", TickFile({MakeTrade('N', 5, kJan5, 2, 3)}));
  // A directory in the place of the output cannot be replaced by a file.
  std::filesystem::create_directory(dir / "dN.T13");
  std::string error;
  EXPECT_FALSE(ConvertT2File(dir / "d.t2", dir / "d.t2", &error));
  EXPECT_NE(error.find("dN.T13"), std::string::npos) << error;
  EXPECT_TRUE(std::filesystem::is_directory(dir / "dN.T13"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 2);  // no temporary left
  EXPECT_TRUE(ConvertT2File(dir / "missing.t2", dir / "missing.t2", &error));  // nothing to convert
}

class ConvertFormTest : public ::testing::Test {
 protected:
  void WriteTicks(const std::string& name, const std::vector<Tick2>& ticks) {
    CheckOrMakeFullPath("\\Zelvane\\tickora\\");
    WriteFileText(MapPath("\\Zelvane\\tickora\\") + name, TickFile(ticks));
  }
  std::string Intra(const std::string& name) { return MapPath("\\Zelvane\\Intra\\") + name; }
  bool Logged(TFormConvertT2toT13& form, const std::string& text) {
    for (const auto& l : form.Messages().Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  TempDataRoot root_;
  boost::asio::io_context io_;
};

TEST_F(ConvertFormTest, AnEmptyListSaysSo) {
  TFormConvertT2toT13 form(io_);
  bool done = false;
  form.ConvertSelected([&] { done = true; });
  EXPECT_TRUE(done);
  EXPECT_TRUE(Logged(form, "No *.T2 Files"));
}

TEST_F(ConvertFormTest, ConvertsTheSelectionAndYieldsToTheLoopBetweenSteps) {
  std::vector<Tick2> many;
  for (int i = 0; i < 12000; ++i) many.push_back(MakeTrade('F', 9000 + i % 7, kJan5 + i, 1.0f, i));
  WriteTicks("20240105.t2", many);
  WriteTicks("20240104.T2", {MakeTrade('M', 3, kJan5, 1, 1)});
  WriteTicks("20240103.t2", {MakeTrade('X', 3, kJan5, 1, 1)});
  TFormConvertT2toT13 form(io_);
  form.RefreshLists();
  EXPECT_EQ(form.TickFiles(), (std::vector<std::string>{"20240103.t2", "20240104.T2", "20240105.t2"}));
  form.Select("20240105.t2, 20240104.t2");
  bool done = false, other_work_ran_first = false;
  form.ConvertSelected([&] { done = true; });
  boost::asio::post(io_, [&] { other_work_ran_first = !done; });
  io_.run();
  EXPECT_TRUE(done);
  EXPECT_TRUE(other_work_ran_first);
  EXPECT_EQ(ReadFileText(Intra("20240105F.T13")).size(), 12000u * 17);
  EXPECT_EQ(ReadFileText(Intra("20240104M.T13")).size(), 17u);
  EXPECT_FALSE(std::filesystem::exists(Intra("20240103X.T13")));
  EXPECT_EQ(form.T13Files(), (std::vector<std::string>{"20240104M.T13", "20240105F.T13"}));
}

TEST_F(ConvertFormTest, APathOutsideTheDataRootIsRefused) {
  TFormConvertT2toT13 form(io_);
  form.ApplyPath("\\..\\..\\etc\\");
  EXPECT_TRUE(form.TickFiles().empty());
  EXPECT_TRUE(Logged(form, "not below the data root"));
}
