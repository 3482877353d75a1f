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
                   if (!SetFileNameField(v)) throw std::runtime_error("the file is open");
                 });
  owner.AddCounter(prefix + "FileSize", [this] { return static_cast<double>(shown_size_); });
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

void TFrameDumpFile::Write(const void* data, size_t length) {
  if (!save) return;
  try {
    if (roll_over && IsOpen() && FormatDateTime(date_pattern, Now()) != date_part_) Close();
    if (!IsOpen()) Open(true);
    if (length > 0 && write_headers) {
      const TDumpRecordHeader h = MakeDumpRecordHeader(Now(), static_cast<uint16_t>(length & 0xFFFF));
      WriteAll(&h, sizeof h);
    }
    if (length > 0) WriteAll(data, length);
  } catch (const std::exception& e) {
    // The error takes the place of the file name; the next write tries again.
    name_field_ = e.what();
  }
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

std::string TFrameDumpFile::ResetFile() {
  Close();
  const std::string name = FileName(false);
  const std::string path = MapPath(name);
  if (::access(path.c_str(), F_OK) == 0 && ::unlink(path.c_str()) == 0) {
    shown_size_ = 0;
    return name + " is deleted.";
  }
  return name + " was not there.";
}
