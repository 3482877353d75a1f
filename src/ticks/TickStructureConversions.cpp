/*
 * Reads and appends tick files with plain POSIX calls, retrying reads and writes that EINTR
 * interrupts and looping over short writes. Each failure returns false and, when asked, a message
 * built from errno. TickRecords cuts the file's bytes into records with TickCount and TickAt.
 * TickToT13 builds the 17-byte T13 record by copying fixed byte ranges out of a Tick2.
 */
#include "ticks/TickStructureConversions.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// errno is read here, so callers build the message before close() can change errno.
std::string Reason(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

bool ReadTickFile(const std::string& path, std::string& bytes, std::string* error, bool missing_is_empty) {
  bytes.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // The bytes were already cleared at the start, so a missing file reads as an empty, successful
    // one.
    if (errno == ENOENT && missing_is_empty) return true;
    if (error) *error = Reason("Cannot open", path);
    return false;
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (error) *error = Reason("Cannot read", path);
      ::close(fd);
      return false;
    }
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

std::vector<Tick2> TickRecords(const std::string& bytes) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  // The vector is sized by TickCount of the byte length, and each entry is then copied out by
  // index.
  std::vector<Tick2> out(TickCount(bytes.size()));
  for (size_t i = 0; i < out.size(); ++i) out[i] = TickAt(data, bytes.size(), i);
  return out;
}

bool AppendTickFile(const std::string& path, const std::vector<Tick2>& ticks, std::string* error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (error) *error = Reason("Cannot open", path);
    return false;
  }
  TickStream bytes;
  for (const Tick2& t : ticks) AppendTick(bytes, t);
  // write() may take fewer bytes than asked for, so the loop goes on from the last byte written
  // until all of them are out.
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (error) *error = Reason("Cannot write", path);
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return true;
}

float TTick13Record::Price() const {
  float f;
  std::memcpy(&f, bytes + 8, 4);
  return f;
}

TTick13Record TickToT13(const Tick2& t) {
  TTick13Record r{};
  const uint8_t* b = t.Bytes();
  // Tick2 bytes 6, 1, 11 and 19 become the T13 fields at 0, 4, 8 and 12, and byte 23 becomes the
  // letter at 16.
  std::memcpy(r.bytes + 0, b + 6, 4);
  std::memcpy(r.bytes + 4, b + 1, 4);
  std::memcpy(r.bytes + 8, b + 11, 4);
  std::memcpy(r.bytes + 12, b + 19, 4);
  r.bytes[16] = b[23];
  return r;
}
