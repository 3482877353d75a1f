/*
 * Single-byte locks, whole-file locks and positioned whole-buffer reads and writes for table
 * files. Byte locks are open-file-description locks, so they belong to the descriptor and go away
 * when it closes. Reads and writes loop until every byte is moved and report failures by throwing.
 */
#include "xbase/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "xbase/TableBytes.h"

namespace {

// Retries only on EINTR; a conflicting lock fails at once. l_pid must be 0 for these locks.
bool SetLock(int fd, off_t offset, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = offset;
  fl.l_len = 1;
  fl.l_pid = 0;
  for (;;) {
    if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
    if (errno != EINTR) return false;
  }
}

std::string Reason(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

bool TryLockByte(int fd, off_t offset, bool exclusive) {
  return SetLock(fd, offset, exclusive ? F_WRLCK : F_RDLCK);
}

// Tries at least once and sleeps only between attempts: 3 attempts at 100 ms sleep about 200 ms at
// most.
bool LockByte(int fd, off_t offset, bool exclusive, const TLockPolicy& policy) {
  const int attempts = policy.attempts < 1 ? 1 : policy.attempts;
  for (int i = 0; i < attempts; ++i) {
    if (i > 0 && policy.wait_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(policy.wait_ms));
    if (TryLockByte(fd, offset, exclusive)) return true;
  }
  return false;
}

// Non-blocking; these locks are separate from the fcntl byte locks above.
bool TryWholeFileLock(int fd, bool exclusive) {
  for (;;) {
    if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return true;
    if (errno != EINTR) return false;
  }
}

void UnlockByte(int fd, off_t offset) { SetLock(fd, offset, F_UNLCK); }

// True when another description holds a lock that conflicts with a write lock on the byte; a
// failed query reports false.
bool LockedByOthers(int fd, off_t offset) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = offset;
  fl.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

// Continues after short reads; end of file before n bytes throws a format error.
void ReadExact(int fd, off_t offset, void* out, size_t n, const std::string& path) {
  auto* p = static_cast<uint8_t*>(out);
  while (n > 0) {
    const ssize_t got = pread(fd, p, n, offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw TTableError(Reason("cannot read", path));
    }
    if (got == 0) throw TTableFormatError("unexpected end of file " + path);
    p += got;
    n -= static_cast<size_t>(got);
    offset += got;
  }
}

// Continues after partial writes and EINTR; any other error throws with the path and the system's
// message.
void WriteExact(int fd, off_t offset, const void* data, size_t n, const std::string& path) {
  auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    const ssize_t put = pwrite(fd, p, n, offset);
    if (put < 0) {
      if (errno == EINTR) continue;
      throw TTableError(Reason("cannot write", path));
    }
    p += put;
    n -= static_cast<size_t>(put);
    offset += put;
  }
}

uint64_t FileSize(int fd, const std::string& path) {
  struct stat st {};
  if (fstat(fd, &st) != 0) throw TTableError(Reason("cannot stat", path));
  return static_cast<uint64_t>(st.st_size);
}
