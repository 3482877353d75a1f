#pragma once
// Tick files (.t2) into T13 trade files: every trade record of a tick file
// as 17 bytes, one output file per exchange, each written whole.
#include <array>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/Component.h"
#include "ticks/TickStructureConversions.h"

// One tick file's conversion, run in steps so that a caller can show
// progress or let other work run between them.
class TT13Conversion {
 public:
  static constexpr size_t kOutputs = 7;
  static constexpr std::array<const char*, kOutputs> kSuffixes = {"B.T13",  "N.T13", "F.T13", "M.T13",
                                                                  "UN.T13", "X.T13", "R.T13"};

  explicit TT13Conversion(std::string tick_file_bytes);

  size_t Count() const { return count_; }
  size_t Done() const { return next_; }
  bool Finished() const { return next_ >= count_; }
  // Converts up to n more records.
  void Step(size_t n);
  void Run() { Step(count_); }

  const std::string& Output(size_t i) const { return outputs_.at(i); }
  // The output file names: the destination base without its last three
  // characters (".t2"), followed by each suffix.
  static std::string OutputName(const std::string& destination_base, size_t i);
  // Writes every output that holds a record as its whole file; an empty one
  // leaves a file of its name as it is. Stops at the first failure.
  bool WriteOutputs(const std::string& destination_base, std::string* error = nullptr) const;

 private:
  std::string ticks_;
  size_t count_ = 0;
  size_t next_ = 0;
  int32_t previous_time_ = 0;
  std::optional<int32_t> previous_date_;
  std::array<std::string, kOutputs> outputs_;
};

// The index scrips carry the letter of their index's exchange: the BSE
// indices 13456..13467 become "B", the NSE indices 8696..8699 "N".
char T13ExchangeLetter(char exchange, int32_t scrip);
// The output (index into kSuffixes) of an exchange letter.
size_t T13OutputOf(char exchange);

// Loads the file, converts it and writes its outputs; false with the reason
// when the file cannot be read or an output cannot be written. A missing
// file converts to nothing.
bool ConvertT2File(const std::string& source, const std::string& destination_base, std::string* error = nullptr);

// The operator's conversion window: a directory of tick files, a selection,
// and the command that converts the selection into "\Zelvane\Intra\".
class TFormConvertT2toT13 : public Component {
 public:
  static constexpr size_t kYieldEvery = 5000;
  static constexpr const char* kIntraDir = "\\Zelvane\\Intra\\";

  explicit TFormConvertT2toT13(boost::asio::io_context& io);
  ~TFormConvertT2toT13() override;

  // The path field ("MakeT3"): recompute the source directory, re-read the lists.
  void ApplyPath(const std::string& path);
  void RefreshLists();
  // Converts the selected tick files in list order (all of them when none
  // is selected), yielding to the event loop between steps; done runs at
  // the end, also when the command stops early.
  void ConvertSelected(std::function<void()> done = {});
  bool Converting() const { return job_ != nullptr; }

  const std::string& SourceDirectory() const { return source_dir_; }
  const std::vector<std::string>& TickFiles() const { return tick_files_; }
  const std::vector<std::string>& T13Files() const { return t13_files_; }
  // Names of the tick file list to convert, separated by commas or blanks.
  void Select(const std::string& names);
  TFrameMemo& Messages() { return Log(); }

 private:
  struct Job;
  void NextFile();
  void ConvertSteps();
  void Finish(bool refresh);

  boost::asio::io_context& io_;
  std::string path_;
  std::string source_dir_;
  std::string selection_;
  std::vector<std::string> tick_files_, t13_files_;
  std::unique_ptr<Job> job_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  double progress_ = 0, progress_of_ = 0;
  bool first_show_pending_ = true;
};
