// The common tables: block profiling in "Profiles" and the "WorkDone" log,
// opened by TFormCommonTables under its root.
#include <gtest/gtest.h>

#include "store/CommonTablesCB.h"
#include "support/Clock.h"
#include "support/UtilsDir.h"
#include "testing/TempDir.h"

namespace {

struct Counters {
  int passes, total, mean, last, slow, slow_no;
  bool operator==(const Counters&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Counters& c) {
  return os << "{" << c.passes << "," << c.total << "," << c.mean << "," << c.last << "," << c.slow << ","
            << c.slow_no << "}";
}

}  // namespace

class CommonTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock.Freeze(EncodeDateTime(2024, 5, 17, 9, 0, 0));
    InstallClock(&clock);
    CheckOrMakeFullPath("\\zelvane\\database\\logs\\");
    form.SetRoot("\\zelvane\\");
    form.OpenTables();
    ASSERT_TRUE(form.ProfilesOpened()) << (form.Log().Lines().empty() ? "" : form.Log().Lines().back());
    ASSERT_TRUE(form.LogOpened());
    profiles = form.Profiles();
  }
  void TearDown() override { InstallClock(nullptr); }

  // The block's counters as stored; passes -1 when it has no record.
  Counters Stored(const std::string& name) {
    TCbTable& t = *profiles->Data();
    if (t.Seek(TProfileTable::BlockKey(name)) != TSeekResult::Found) return {-1, 0, 0, 0, 0, 0};
    return {t.Field("Passes")->AsInt(), t.Field("TotalMs")->AsInt(), t.Field("Mean")->AsInt(),
            t.Field("Last")->AsInt(),   t.Field("Slow")->AsInt(),    t.Field("SlowNo")->AsInt()};
  }
  // Puts counters into the block's record as if earlier passes had run.
  void Store(const std::string& name, const Counters& c) {
    TCbTable& t = *profiles->Data();
    ASSERT_EQ(t.Seek(TProfileTable::BlockKey(name)), TSeekResult::Found);
    t.Field("Passes")->AssignInt(c.passes);
    t.Field("TotalMs")->AssignInt(c.total);
    t.Field("Mean")->AssignInt(c.mean);
    t.Field("Last")->AssignInt(c.last);
    t.Field("Slow")->AssignInt(c.slow);
    t.Field("SlowNo")->AssignInt(c.slow_no);
    t.Update();
  }
  int NowMs() { return 9 * 3600 * 1000 + static_cast<int>(clock.UnixMs() - UnixMsFromLocal(EncodeDateTime(2024, 5, 17, 9))); }

  TempDataRoot root;
  ShiftedClock clock;
  TFormCommonTables form;
  TProfileTable* profiles = nullptr;
};

TEST_F(CommonTablesTest, TablesLiveUnderTheRoot) {
  EXPECT_TRUE(FileExists("\\zelvane\\Database\\logs\\Profiles.dbf"));
  EXPECT_TRUE(FileExists("\\zelvane\\Database\\logs\\Profiles.cdx"));
  EXPECT_TRUE(FileExists("\\zelvane\\Database\\logs\\WorkDone.dbf"));
  EXPECT_TRUE(FileExists("\\zelvane\\Database\\logs\\WorkDone.cdx"));
  EXPECT_EQ(profiles->Data()->SelectedTag()->Name(), "TAGBLOCKNA");  // tag names keep 10 characters
  EXPECT_EQ(form.ApplLog()->Data()->SelectedTag(), nullptr);
  EXPECT_TRUE(form.ApplLog()->Data()->Tag("TagAppl")->Descending());
  form.CloseTables();
  EXPECT_FALSE(form.ProfilesOpened());
}

TEST_F(CommonTablesTest, StopAfterStartCountsThePass) {
  ASSERT_TRUE(form.SetSwitch("Profile?", true));
  profiles->ResetBlock("NSE.MBP");
  struct Case {
    const char* what;
    Counters before;
    Counters after;
  } cases[] = {
      // Pass 4 of a block with 600 ms so far, stopped 250 ms after its start.
      {"slower than before", {3, 600, 200, 0, 220, 2}, {4, 850, 212, 250, 250, 4}},
      {"not slower", {3, 600, 200, 0, 300, 1}, {4, 850, 212, 250, 300, 1}},
      {"as slow (not strictly slower)", {3, 600, 200, 0, 250, 1}, {4, 850, 212, 250, 250, 1}},
  };
  for (const Case& c : cases) {
    Store("NSE.MBP", c.before);
    profiles->StartBlock("NSE.MBP");
    EXPECT_EQ(Stored("nse.mbp").last, NowMs()) << c.what;
    clock.Advance(250);
    profiles->StopBlock("nse.MBP ");
    EXPECT_EQ(Stored("NSE.MBP"), c.after) << c.what;
  }
}

TEST_F(CommonTablesTest, StopWithoutStartOrUnknownName) {
  ASSERT_TRUE(form.SetSwitch("Profile?", true));
  profiles->ResetBlock("BSE.MP");
  profiles->StopBlock("BSE.MP");  // Last is 0: never started since the reset
  EXPECT_EQ(Stored("BSE.MP"), (Counters{0, 0, 0, 0, 0, 0}));

  profiles->StopBlock("New.Stop");
  EXPECT_EQ(Stored("new.stop"), (Counters{0, 0, 0, 0, 0, 0}));
  profiles->StartBlock("New.Start");
  EXPECT_EQ(Stored("new.start"), (Counters{0, 0, 0, NowMs(), 0, 0}));
  EXPECT_EQ(profiles->RecordCount(), 3);
}

TEST_F(CommonTablesTest, PassOverMidnight) {
  clock.Freeze(EncodeDateTime(2024, 5, 17, 23, 59, 59, 900));
  ASSERT_TRUE(form.SetSwitch("Profile?", true));
  profiles->ResetBlock("NCX.Process");
  profiles->StartBlock("NCX.Process");
  clock.Advance(300);
  profiles->StopBlock("NCX.Process");
  EXPECT_EQ(Stored("NCX.Process"), (Counters{1, 300, 300, 300, 300, 1}));
}

TEST_F(CommonTablesTest, ProfileSwitchOffStillLetsResetZero) {
  EXPECT_FALSE(profiles->ProfilingEnabled());  // "Profile?" is off at start
  profiles->ResetBlock("NFO.RR");
  Store("NFO.RR", {5, 100, 20, 0, 40, 3});
  profiles->StartBlock("NFO.RR");
  clock.Advance(100);
  profiles->StopBlock("NFO.RR");
  profiles->StartBlock("NFO.Unknown");
  EXPECT_EQ(Stored("NFO.RR"), (Counters{5, 100, 20, 0, 40, 3}));
  EXPECT_EQ(Stored("NFO.Unknown").passes, -1);
  profiles->ResetBlock("NFO.RR");
  EXPECT_EQ(Stored("NFO.RR"), (Counters{0, 0, 0, 0, 0, 0}));

  ASSERT_TRUE(form.SetSwitch("profile?", true));
  EXPECT_TRUE(profiles->ProfilingEnabled());
}

TEST_F(CommonTablesTest, RecordLockedElsewhereSkipsTheUpdate) {
  ASSERT_TRUE(form.SetSwitch("Profile?", true));
  profiles->ResetBlock("NSE.RR");
  Store("NSE.RR", {1, 10, 10, 0, 10, 1});
  profiles->StartBlock("NSE.RR");
  const Counters started = Stored("NSE.RR");

  // Another program holds the record.
  std::string error;
  auto other = TCbTable::Open(profiles->Data()->Path(), TAccessMode::Shared, false, &error);
  ASSERT_TRUE(other) << error;
  other->SetLockPolicy({1, 0});
  profiles->Data()->SetLockPolicy({1, 0});
  ASSERT_TRUE(other->LockRecord(profiles->Data()->RecNo()));
  clock.Advance(50);
  profiles->StopBlock("NSE.RR");
  profiles->ResetBlock("NSE.RR");
  EXPECT_EQ(Stored("NSE.RR"), started);
  other->UnlockAll();
  profiles->StopBlock("NSE.RR");
  EXPECT_EQ(Stored("NSE.RR").passes, 2);
}
