#include "ticks/ConvertT2toT13.h"

#include <dirent.h>
#include <fmt/printf.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <exception>

#include "support/UtilsDir.h"
#include "support/UtilsRegistry.h"

namespace {

constexpr const char* kPathSetting = "MakeT3";
constexpr const char* kDefaultPath = "\\Zelvane\\tickora\\";

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

bool EndsWithNoCase(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && SameText(s.substr(s.size() - end.size()), end);
}

// Plain files of a directory whose names end in the extension, sorted.
std::vector<std::string> ListFiles(const std::string& dir, const std::string& extension) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() > extension.size() && EndsWithNoCase(name, extension)) out.push_back(name);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

char T13ExchangeLetter(char exchange, int32_t scrip) {
  if (scrip >= 13456 && scrip <= 13467) return 'B';
  if (scrip >= 8696 && scrip <= 8699) return 'N';
  return exchange;
}

size_t T13OutputOf(char exchange) {
  switch (exchange) {
    case 'B': return 0;
    case 'N': return 1;
    case 'F': return 2;
    case 'M': return 3;
    case 'U': return 4;
    case 'X': return 5;
    default: return 6;
  }
}

TT13Conversion::TT13Conversion(std::string tick_file_bytes)
    : ticks_(std::move(tick_file_bytes)), count_(TickCount(ticks_.size())) {}

void TT13Conversion::Step(size_t n) {
  const auto* data = reinterpret_cast<const uint8_t*>(ticks_.data());
  const size_t end = std::min(count_, next_ + n);
  for (; next_ < end; ++next_) {
    const Tick2 r = TickAt(data, ticks_.size(), next_);
    if (r.Kind != 'T' && r.Kind != 'Z') continue;
    int32_t t = r.TickTime();
    int32_t d = TickDay(t);
    // Every trade of a file stays on the date of its first timed trade.
    if (previous_time_ > 0 && previous_date_ && d != *previous_date_) {
      t = previous_time_;
      d = *previous_date_;
    }
    TTick13Record out;
    if (r.Kind == 'T') {
      out = TickToT13(r);
    } else {
      const uint8_t* b = r.Bytes();
      std::copy(b + 6, b + 10, out.bytes + 0);
      std::copy(b + 11, b + 15, out.bytes + 8);
      std::copy(b + 15, b + 19, out.bytes + 12);
      out.bytes[16] = b[23];
    }
    for (int i = 0; i < 4; ++i) out.bytes[4 + i] = static_cast<uint8_t>(static_cast<uint32_t>(t) >> (8 * i));
    outputs_[T13OutputOf(T13ExchangeLetter(r.Exchange, r.ScripNo()))].append(
        reinterpret_cast<const char*>(out.bytes), TTick13Record::kSize);
    previous_time_ = t;
    previous_date_ = d;
  }
}

std::string TT13Conversion::OutputName(const std::string& destination_base, size_t i) {
  const std::string stem = destination_base.substr(0, destination_base.size() >= 3 ? destination_base.size() - 3 : 0);
  return stem + kSuffixes.at(i);
}

bool TT13Conversion::WriteOutputs(const std::string& destination_base, std::string* error) const {
  for (size_t i = 0; i < kOutputs; ++i) {
    if (outputs_[i].empty()) continue;
    if (!WriteFileWhole(OutputName(destination_base, i), outputs_[i].data(), outputs_[i].size(), error)) return false;
  }
  return true;
}

bool ConvertT2File(const std::string& source, const std::string& destination_base, std::string* error) {
  std::string bytes;
  if (!ReadTickFile(source, bytes, error)) return false;
  TT13Conversion c(std::move(bytes));
  c.Run();
  return c.WriteOutputs(destination_base, error);
}

struct TFormConvertT2toT13::Job {
  std::vector<std::string> names;
  size_t file = 0;
  std::unique_ptr<TT13Conversion> conversion;
  std::string destination;
  std::function<void()> done;
};

TFormConvertT2toT13::TFormConvertT2toT13(boost::asio::io_context& io)
    : Component("ConvertT2toT13", "T2  -> T13  Files"), io_(io) {
  SetMenu("File", "Convert from T2 to T13");
  SetMetricRole("t13");
  try {
    path_ = ReadSettingString(kPathSetting, kDefaultPath);
  } catch (const std::exception& e) {
    path_ = kDefaultPath;
    Log().AddStamped(e.what());
  }
  source_dir_ = Trim(path_).empty() ? kIntraDir : Trim(path_);
  AddField("Path", [this] { return path_; }, [this](const std::string& v) { ApplyPath(v); });
  AddField("Source Directory", [this] { return source_dir_; });
  AddField("T2 Files", [this] {
    if (first_show_pending_) RefreshLists();
    std::string s;
    for (const auto& n : tick_files_) s += (s.empty() ? "" : ", ") + n;
    return s;
  });
  AddField("T13 Files", [this] {
    std::string s;
    for (const auto& n : t13_files_) s += (s.empty() ? "" : ", ") + n;
    return s;
  });
  AddField("Selected", [this] { return selection_; }, [this](const std::string& v) { Select(v); });
  AddCounter("Progress", progress_, Metric::Level("converted_records"));
  AddCounter("Records", progress_of_);
  AddCommand("Set", [this] { ApplyPath(path_); });
  AddCommand("Refresh", [this] { RefreshLists(); });
  AddCommand("T2 -> T13", [this] { ConvertSelected(); }, {}, [this] { return job_ == nullptr; });
}

TFormConvertT2toT13::~TFormConvertT2toT13() { *alive_ = false; }

void TFormConvertT2toT13::ApplyPath(const std::string& path) {
  path_ = path;
  try {
    WriteSettingString(kPathSetting, path_);
  } catch (const std::exception& e) {
    Log().AddStamped(e.what());
  }
  source_dir_ = Trim(path_).empty() ? kIntraDir : Trim(path_);
  RefreshLists();
}

void TFormConvertT2toT13::RefreshLists() {
  first_show_pending_ = false;
  tick_files_.clear();
  std::string real, error;
  if (MapPathUnderRoot(source_dir_, real, &error))
    tick_files_ = ListFiles(real, ".T2");
  else
    Log().AddStamped(error);
  t13_files_ = ListFiles(MapPath(kIntraDir), ".T13");
}

void TFormConvertT2toT13::Select(const std::string& names) { selection_ = names; }

void TFormConvertT2toT13::ConvertSelected(std::function<void()> done) {
  if (job_) {
    Log().AddStamped("A conversion is running");
    return;
  }
  if (first_show_pending_) RefreshLists();
  if (tick_files_.empty()) {
    Log().AddStamped("No *.T2 Files");
    if (done) done();
    return;
  }
  // The selection, in list order; nothing selected means the whole list.
  std::vector<std::string> chosen;
  std::string sel = selection_;
  std::replace(sel.begin(), sel.end(), ',', ' ');
  std::vector<std::string> wanted;
  for (size_t at = 0; at < sel.size();) {
    const size_t b = sel.find_first_not_of(' ', at);
    if (b == std::string::npos) break;
    const size_t e = std::min(sel.find(' ', b), sel.size());
    wanted.push_back(sel.substr(b, e - b));
    at = e;
  }
  for (const auto& n : tick_files_)
    if (wanted.empty() || std::any_of(wanted.begin(), wanted.end(), [&](const auto& w) { return SameText(w, n); }))
      chosen.push_back(n);
  job_ = std::make_unique<Job>();
  job_->names = std::move(chosen);
  job_->done = std::move(done);
  CheckOrMakeFullPath(kIntraDir);
  NextFile();
}

void TFormConvertT2toT13::NextFile() {
  Job& j = *job_;
  while (j.file < j.names.size()) {
    const std::string& name = j.names[j.file];
    std::string source, error;
    if (!MapPathUnderRoot(source_dir_ + "\\" + name, source, &error)) {
      Log().AddStamped(error);
      return Finish(false);
    }
    std::string bytes;
    if (!ReadTickFile(source, bytes, &error, /*missing_is_empty=*/false)) {
      // A file gone since the list was read is skipped; any other failure ends the command.
      if (!FileExists(source)) {
        ++j.file;
        continue;
      }
      Log().AddStamped(error);
      return Finish(false);
    }
    j.conversion = std::make_unique<TT13Conversion>(std::move(bytes));
    j.destination = MapPath(kIntraDir) + name;
    progress_ = 0;
    progress_of_ = static_cast<double>(j.conversion->Count());
    return ConvertSteps();
  }
  Finish(true);
}

void TFormConvertT2toT13::ConvertSteps() {
  Job& j = *job_;
  j.conversion->Step(kYieldEvery);
  progress_ = static_cast<double>(j.conversion->Done());
  if (!j.conversion->Finished()) {
    // Let pending events run before the next records.
    boost::asio::post(io_, [this, alive = std::weak_ptr<bool>(alive_)] {
      if (const auto a = alive.lock(); a && *a && job_) ConvertSteps();
    });
    return;
  }
  std::string error;
  if (!j.conversion->WriteOutputs(j.destination, &error)) {
    Log().AddStamped(error);
    return Finish(false);
  }
  Log().AddStamped(fmt::sprintf("%s: %d records", j.names[j.file], static_cast<int>(j.conversion->Count())));
  j.conversion.reset();
  ++j.file;
  NextFile();
}

void TFormConvertT2toT13::Finish(bool refresh) {
  const auto done = std::move(job_->done);
  job_.reset();
  if (refresh) RefreshLists();
  if (done) done();
}
