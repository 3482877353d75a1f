#include "support/FrameDumpFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/Clock.h"
#include "support/Component.h"
#include "support/SnakeCase.h"
#include "support/UtilsDir.h"

TDumpRecordHeader MakeDumpRecordHeader(TDateTime time, uint16_t length) {
  TDumpRecordHeader h{};
  std::memcpy(h.magic, "BBSW", 4);
  h.time = time;
  h.open = '(';
  h.length = length;
  h.close = ')';
  return h;
}

TFrameDumpFile::TFrameDumpFile() = default;

TFrameDumpFile::~TFrameDumpFile() { Close(); }

void TFrameDumpFile::AttachTo(Component& owner, const std::string& prefix) {
  owner.AddSwitch(prefix + "Save?", save);
  owner.AddField(prefix + "File", [this] { return name_field_; },
                 [this](const std::string& v) {
                   if (!StaysUnderDataRoot(v))
                     throw std::runtime_error("the file must stay under the data root (a path like \\zelvane\\name)");
                   if (const std::string why = NameFault(v); !why.empty()) throw std::runtime_error(why);
                   if (!SetFileNameField(v)) throw std::runtime_error("the file is open");
                 });
  owner.AddField(prefix + "Error", [this] { return error_; });
  const std::string file = SnakeCase(prefix);
  owner.AddCounter(prefix + "FileSize", [this] { return static_cast<double>(shown_size_); },
                   Component::Metric::Level("dump_file_bytes").Labelled("file", file.empty() ? "dump" : file));
  owner.AddCommand(prefix + "Reset", [this, &owner] { owner.Log().AddStamped(ResetFile()); },
                   [this] { return "Do you want to reset " + FileName(false) + " ?"; });
}

std::string TFrameDumpFile::FileName(bool force) {
  date_part_ = date_pattern.empty() ? std::string() : FormatDateTime(date_pattern, Now());
  const std::string computed = directory + date_part_ + file_name;
  if (force || name_field_.empty()) name_field_ = computed;
  return name_field_;
}

bool TFrameDumpFile::SetFileNameField(const std::string& name) {
  if (IsOpen()) return false;
  name_field_ = name;
  return true;
}

void TFrameDumpFile::Open(bool force) {
  if (IsOpen()) return;
  CheckOrMakeFullPath(directory);
  const std::string name = FileName(force);
  const std::string path = MapPath(name);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("Cannot open file " + name + ": " + std::strerror(errno));
  if (lseek(fd, 0, SEEK_END) < 0) {
    ::close(fd);
    throw std::runtime_error("Cannot seek in file " + name + ": " + std::strerror(errno));
  }
  fd_ = fd;
  ShowSize();
}

void TFrameDumpFile::Close() {
  if (!IsOpen()) return;
  ::close(fd_);
  fd_ = -1;
}

void TFrameDumpFile::WriteAll(const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    const ssize_t n = ::write(fd_, p, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("Cannot write " + name_field_ + ": " + std::strerror(errno));
    }
    p += n;
    length -= static_cast<size_t>(n);
    shown_size_ += n;
  }
}

bool TFrameDumpFile::Write(const void* data, size_t length) {
  if (!save) return true;
  try {
    if (roll_over && IsOpen() && FormatDateTime(date_pattern, Now()) != date_part_) Close();
    if (!IsOpen()) Open(true);
    if (length > 0 && write_headers) {
      const TDumpRecordHeader h = MakeDumpRecordHeader(Now(), static_cast<uint16_t>(length & 0xFFFF));
      WriteAll(&h, sizeof h);
    }
    if (length > 0) WriteAll(data, length);
  } catch (const std::exception& e) {
    // The name stays what it is: the error has its own field.
    error_ = e.what();
    return false;
  }
  error_.clear();
  return true;
}

bool TFrameDumpFile::CutToWholeUnits(size_t unit) {
  struct stat st {};
  if (!IsOpen() || unit == 0) return true;
  if (fstat(fd_, &st) != 0) return false;
  const off_t whole = st.st_size - st.st_size % static_cast<off_t>(unit);
  if (whole != st.st_size && ::ftruncate(fd_, whole) != 0) return false;
  if (lseek(fd_, whole, SEEK_SET) < 0) return false;
  shown_size_ = whole;
  return true;
}

void TFrameDumpFile::WriteLine(const std::string& text) {
  const std::string line = text + "\r\n";
  Write(line.data(), line.size());
}

void TFrameDumpFile::ShowSize() {
  struct stat st {};
  if (IsOpen() && fstat(fd_, &st) == 0) shown_size_ = st.st_size;
}

void TFrameDumpFile::LoadInto(std::string& stream) {
  stream.clear();
  const std::string path = MapPath(FileName(true));
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::ostringstream ss;
    ss << in.rdbuf();
    stream = ss.str();
  }
  shown_size_ = static_cast<int64_t>(stream.size());
}

namespace {

bool EndsWithNoCase(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && SameText(text.substr(text.size() - end.size()), end);
}

// Files a dump never owns: tables, indexes, sequence marks, the settings store.
bool NeverADump(const std::string& name) {
  for (const char* kind : {".dbf", ".cdx", ".fpt", ".seq", ".sqlite", ".sqlite-wal", ".sqlite-shm", ".sqlite-journal"})
    if (EndsWithNoCase(name, kind)) return true;
  return false;
}

}  // namespace

std::string TFrameDumpFile::NameFault(const std::string& name) const {
  // The folder is the directory setting up to its last separator; what
  // follows it begins the file's own name.
  const size_t cut = directory.find_last_of("\\/");
  const std::string folder = cut == std::string::npos ? std::string() : directory.substr(0, cut + 1);
  const std::string kind = "a " + (file_name.empty() ? std::string("dump") : file_name) + " file in " + folder;
  if (name.size() <= folder.size() || !SameText(name.substr(0, folder.size()), folder)) return "the file must be " + kind;
  const std::string own = name.substr(folder.size());
  if (own.find_first_of("\\/") != std::string::npos || own == "." || own == "..") return "the file must be " + kind;
  if (!EndsWithNoCase(own, file_name) || NeverADump(own)) return "the file must be " + kind;
  return {};
}

std::string TFrameDumpFile::ResetFile() {
  Close();
  const std::string name = FileName(false);
  if (NeverADump(name) || !NameFault(name).empty()) return name + " is not this dump's file: not deleted.";
  const std::string today = date_pattern.empty() ? std::string() : FormatDateTime(date_pattern, Now());
  if (keep_current && SameText(name, directory + today + file_name))
    return name + " is in use: not deleted.";
  const std::string path = MapPath(name);
  if (::access(path.c_str(), F_OK) == 0 && ::unlink(path.c_str()) == 0) {
    shown_size_ = 0;
    return name + " is deleted.";
  }
  return name + " was not there.";
}
