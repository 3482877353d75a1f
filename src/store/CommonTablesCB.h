#pragma once
// The common tables: block profiling ("Profiles") and the application log
// ("WorkDone"), owned by TFormCommonTables.
#include <memory>
#include <string>
#include <vector>

#include "xbase/CBDatabase.h"
#include "support/Component.h"

// Timing of named code blocks: one record per block with its passes, total,
// mean, last and slowest time in milliseconds.
class TProfileTable : public TTableBase {
 public:
  TProfileTable();
  static const std::vector<TFieldDef>& FieldDefs();
  static const std::vector<TTagDef>& TagDefs();

  // Opens (or creates) "Profiles" and selects TAGBlockName.
  bool Open();
  // Makes the block's record exist with every counter 0; works whether
  // profiling is enabled or not.
  void ResetBlock(const std::string& name);
  // Bracket one pass of a block; nothing while profiling is disabled.
  void StartBlock(const std::string& name);
  void StopBlock(const std::string& name);

  bool ProfilingEnabled() const { return enabled_; }
  void SetProfilingEnabled(bool enabled) { enabled_ = enabled; }

  // The key of a block name: lower case, trailing blanks removed.
  static std::string BlockKey(const std::string& name);

 private:
  struct Counters {
    int32_t passes, total, mean, last, slow, slow_no;
  };
  bool SeekBlock(const std::string& key);
  void AppendBlock(const std::string& key, int32_t last);
  Counters Read();
  void Write(const Counters& c);
  // Runs a table step; an engine error is logged and the step dropped.
  template <typename F>
  void Guarded(const char* what, F&& step);  // step(TCbTable&)

  bool enabled_ = true;
  TCbField* block_name_ = nullptr;
  TCbField* passes_ = nullptr;
  TCbField* total_ = nullptr;
  TCbField* mean_ = nullptr;
  TCbField* last_ = nullptr;
  TCbField* slow_ = nullptr;
  TCbField* slow_no_ = nullptr;
};

// The application log table; opened at start and kept open.
class TApplLogTable : public TTableBase {
 public:
  TApplLogTable();
  static const std::vector<TFieldDef>& FieldDefs();
  static const std::vector<TTagDef>& TagDefs();
  bool Open();

  TCbField* log_no = nullptr;
  TCbField* appl = nullptr;
  TCbField* log_time = nullptr;
  TCbField* log_type = nullptr;
  TCbField* section = nullptr;
  TCbField* data = nullptr;
};

class TFormCommonTables : public Component {
 public:
  TFormCommonTables();
  ~TFormCommonTables() override;

  void SetRoot(const std::string& root) { root_ = root; }
  const std::string& Root() const { return root_; }
  // Opens (creating where needed) both tables in root + "Database\logs\".
  void OpenTables();
  void CloseTables();

  TProfileTable* Profiles() { return profiles_.get(); }
  TApplLogTable* ApplLog() { return appl_log_.get(); }
  bool ProfilesOpened() const { return profiles_opened_; }
  bool LogOpened() const { return log_opened_; }

 private:
  void ProfileSwitched(bool on);

  std::string root_ = "\\pelmora\\";
  std::unique_ptr<TApplLogTable> appl_log_;
  std::unique_ptr<TProfileTable> profiles_;
  bool profiles_opened_ = false;
  bool log_opened_ = false;
  bool profile_ = false;  // "Profile?"
};

// The one common-tables component of the process (null when none), through
// which every parser reaches the Profiles table.
TFormCommonTables* CommonTables();
