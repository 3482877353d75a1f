#include "store/CommonTablesCB.h"

#include <algorithm>
#include <cctype>
#include <climits>

#include "support/Clock.h"

namespace {

TFormCommonTables* g_common_tables = nullptr;

int32_t MsSinceMidnight() {
  const DateParts p = DecodeDateTime(Now());
  return ((p.hour * 60 + p.minute) * 60 + p.second) * 1000 + p.millisecond;
}

int32_t Saturated(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

}  // namespace

// ---------------------------------------------------------------- Profiles

TProfileTable::TProfileTable() {
  SetDefaultName("Profiles");
  SetPath("\\pelmora\\logs\\");
}

const std::vector<TFieldDef>& TProfileTable::FieldDefs() {
  static const std::vector<TFieldDef> defs = {
      {"BlockName", 'C', 15}, {"Passes", 'I', 4}, {"TotalMs", 'I', 4}, {"Mean", 'I', 4},
      {"Last", 'I', 4},       {"Slow", 'I', 4},   {"SlowNo", 'I', 4},
  };
  return defs;
}

const std::vector<TTagDef>& TProfileTable::TagDefs() {
  static const std::vector<TTagDef> defs = {{"TAGBlockName", "BlockName"}};
  return defs;
}

bool TProfileTable::Open() {
  if (OpenTable("Profiles", FieldDefs(), TagDefs()) != 0) return false;
  TCbTable& t = *Data();
  block_name_ = t.Field("BlockName");
  passes_ = t.Field("Passes");
  total_ = t.Field("TotalMs");
  mean_ = t.Field("Mean");
  last_ = t.Field("Last");
  slow_ = t.Field("Slow");
  slow_no_ = t.Field("SlowNo");
  if (!block_name_ || !passes_ || !total_ || !mean_ || !last_ || !slow_ || !slow_no_ ||
      !t.SelectTag("TAGBlockName")) {
    LogError("Profiles: the table lacks its fields or tag");
    CloseTable();
    return false;
  }
  return true;
}

std::string TProfileTable::BlockKey(const std::string& name) {
  std::string key = name;
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!key.empty() && key.back() == ' ') key.pop_back();
  return key;
}

template <typename F>
void TProfileTable::Guarded(const char* what, F&& step) {
  if (!IsOpen() || !Data()) return;
  try {
    step(*Data());
  } catch (const std::exception& e) {
    LogError(std::string(what) + ": " + e.what());
  }
}

bool TProfileTable::SeekBlock(const std::string& key) { return Data()->Seek(key) == TSeekResult::Found; }

TProfileTable::Counters TProfileTable::Read() {
  return {passes_->AsInt(), total_->AsInt(), mean_->AsInt(), last_->AsInt(), slow_->AsInt(), slow_no_->AsInt()};
}

void TProfileTable::Write(const Counters& c) {
  passes_->AssignInt(c.passes);
  total_->AssignInt(c.total);
  mean_->AssignInt(c.mean);
  last_->AssignInt(c.last);
  slow_->AssignInt(c.slow);
  slow_no_->AssignInt(c.slow_no);
}

void TProfileTable::AppendBlock(const std::string& key, int32_t last) {
  TCbTable& t = *Data();
  if (!t.LockAppend()) return;
  try {
    t.AppendBlank();
    block_name_->Assign(key);
    Write({0, 0, 0, last, 0, 0});
    t.Append();
  } catch (...) {
    t.UnlockAppend();
    throw;
  }
  t.UnlockAppend();
}

namespace {

// Holds a record lock for one in-place change; refused: nothing is written.
class RecordLock {
 public:
  explicit RecordLock(TCbTable& t) : t_(t), recno_(t.RecNo()), held_(t.LockRecord(recno_)) {}
  ~RecordLock() {
    if (held_) t_.UnlockRecord(recno_);
  }
  RecordLock(const RecordLock&) = delete;
  RecordLock& operator=(const RecordLock&) = delete;
  bool Held() const { return held_; }

 private:
  TCbTable& t_;
  uint32_t recno_;
  bool held_;
};

}  // namespace

void TProfileTable::ResetBlock(const std::string& name) {
  Guarded("ResetBlock", [&](TCbTable& t) {
    const std::string key = BlockKey(name);
    if (!SeekBlock(key)) return AppendBlock(key, 0);
    const RecordLock lock(t);
    if (!lock.Held()) return;
    Write({0, 0, 0, 0, 0, 0});
    t.Update();
  });
}

void TProfileTable::StartBlock(const std::string& name) {
  if (!enabled_) return;
  Guarded("StartBlock", [&](TCbTable& t) {
    const std::string key = BlockKey(name);
    const int32_t now = MsSinceMidnight();
    if (!SeekBlock(key)) return AppendBlock(key, now);
    const RecordLock lock(t);
    if (!lock.Held()) return;
    last_->AssignInt(now);
    t.Update();
  });
}

void TProfileTable::StopBlock(const std::string& name) {
  if (!enabled_) return;
  Guarded("StopBlock", [&](TCbTable& t) {
    const int32_t now = MsSinceMidnight();
    const std::string key = BlockKey(name);
    if (!SeekBlock(key)) return AppendBlock(key, 0);
    const Counters old = Read();
    if (old.last <= 0) return;
    const RecordLock lock(t);
    if (!lock.Held()) return;
    int64_t elapsed = static_cast<int64_t>(now) - old.last;
    if (elapsed < 0) elapsed += 86400000;  // the pass ran over midnight
    Counters c = old;
    c.passes = Saturated(static_cast<int64_t>(old.passes) + 1);
    c.total = Saturated(static_cast<int64_t>(old.total) + elapsed);
    c.last = static_cast<int32_t>(elapsed);
    c.mean = Saturated((static_cast<int64_t>(old.total) + elapsed) / (static_cast<int64_t>(old.passes) + 1));
    if (elapsed > old.slow) {
      c.slow = static_cast<int32_t>(elapsed);
      c.slow_no = c.passes;
    }
    Write(c);
    t.Update();
  });
}

// ---------------------------------------------------------------- WorkDone

TApplLogTable::TApplLogTable() {
  SetDefaultName("WorkDone");
  SetPath("\\pelmora\\Logs\\");
}

const std::vector<TFieldDef>& TApplLogTable::FieldDefs() {
  static const std::vector<TFieldDef> defs = {
      {"LogNo", 'I', 4}, {"Appl", 'C', 10}, {"LogTime", 'T', 8}, {"LogType", 'C', 10}, {"Section", 'C', 15},
      {"Data", 'C', 50},
  };
  return defs;
}

const std::vector<TTagDef>& TApplLogTable::TagDefs() {
  static const std::vector<TTagDef> defs = {{"TagAppl", "logNo", "", false, true}};
  return defs;
}

bool TApplLogTable::Open() {
  if (OpenTable("WorkDone", FieldDefs(), TagDefs()) != 0) return false;
  TCbTable& t = *Data();
  log_no = t.Field("LogNo");
  appl = t.Field("Appl");
  log_time = t.Field("LogTime");
  log_type = t.Field("LogType");
  section = t.Field("Section");
  data = t.Field("Data");
  return true;
}

// ---------------------------------------------------------------- component

TFormCommonTables* CommonTables() { return g_common_tables; }

TFormCommonTables::TFormCommonTables() : Component("CommonTables", "Common Tables") {
  SetMetricRole("tables");
  AddSwitch("Profile?", profile_, [this](bool on) { ProfileSwitched(on); });
  AddField("Root", [this] { return root_; });
  AddField("Profiles", [this] { return std::string(profiles_opened_ ? "open" : "closed"); });
  AddField("WorkDone", [this] { return std::string(log_opened_ ? "open" : "closed"); });
  Log();
  g_common_tables = this;
}

TFormCommonTables::~TFormCommonTables() {
  CloseTables();
  if (g_common_tables == this) g_common_tables = nullptr;
}

void TFormCommonTables::ProfileSwitched(bool on) {
  if (profiles_) profiles_->SetProfilingEnabled(on);
}

void TFormCommonTables::OpenTables() {
  const std::string directory = root_ + "Database\\logs\\";
  appl_log_ = std::make_unique<TApplLogTable>();
  TTableBase::InitEngine();
  appl_log_->SetLog(&Log());
  appl_log_->SetPath(directory);
  log_opened_ = appl_log_->Open();

  profiles_ = std::make_unique<TProfileTable>();
  TTableBase::InitEngine();
  profiles_->SetLog(&Log());
  profiles_->SetPath(directory);
  profiles_opened_ = profiles_->Open();
  profiles_->SetProfilingEnabled(profile_);
}

void TFormCommonTables::CloseTables() {
  if (profiles_) profiles_->CloseTable();
  if (appl_log_) appl_log_->CloseTable();
  profiles_.reset();
  appl_log_.reset();
  profiles_opened_ = log_opened_ = false;
}
