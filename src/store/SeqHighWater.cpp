#include "store/SeqHighWater.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

constexpr size_t kDigits = 10;
constexpr size_t kFileSize = kDigits + 1;

}  // namespace

TSeqHighWater::~TSeqHighWater() { Close(); }

void TSeqHighWater::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool TSeqHighWater::Open(const std::string& path, std::string* why) {
  Close();
  path_ = path;
  mark_ = 0;
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    if (why) *why = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  char text[kFileSize + 1] = {};
  const ssize_t n = ::pread(fd_, text, sizeof text, 0);
  if (n == 0) return true;  // a new file: no number given yet
  bool sound = n == static_cast<ssize_t>(kFileSize) && text[kDigits] == '\n';
  int64_t value = 0;
  for (size_t i = 0; sound && i < kDigits; ++i) {
    sound = text[i] >= '0' && text[i] <= '9';
    value = value * 10 + (text[i] - '0');
  }
  if (!sound || value > INT32_MAX) {
    if (why) *why = path + " holds no sequence mark";
    return false;
  }
  mark_ = static_cast<int32_t>(value);
  return true;
}

void TSeqHighWater::Raise(int32_t seq) {
  if (fd_ < 0) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) throw std::runtime_error("cannot open " + path_ + ": " + std::strerror(errno));
  }
  const int32_t mark = seq > INT32_MAX - kBlock ? INT32_MAX : seq + kBlock - 1;
  char text[16];
  std::snprintf(text, sizeof text, "%010u\n", static_cast<unsigned>(std::max(mark, 0)));
  if (::pwrite(fd_, text, kFileSize, 0) != static_cast<ssize_t>(kFileSize))
    throw std::runtime_error("cannot write the sequence mark to " + path_ + ": " + std::strerror(errno));
  mark_ = mark;
}
