#pragma once
// Byte-range locks and whole-buffer file I/O for the table files.
// Locks are open-file-description locks: they belong to one open file, so
// two opens of the same table in one process exclude each other like two
// processes do, and closing another descriptor never drops them.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Lock bytes live far beyond any table's data, where FoxPro-family tools
// place theirs, so they never cover file contents.
constexpr off_t kLockOpenByte = 0x100000000LL;    // every opener (exclusive: write lock)
constexpr off_t kLockWriterByte = 0x100000001LL;  // every writer (deny-write: write lock)
constexpr off_t kLockIndexByte = 0x100000002LL;   // index changes by shared writers
constexpr off_t kLockAppendByte = 0x7FFFFFFELL;   // the append lock; record r at this - r

struct TLockPolicy {
  int attempts = 5;     // tries before a lock is refused (at least one)
  int wait_ms = 10;     // pause between tries
};

// One try; true when granted.
bool TryLockByte(int fd, off_t offset, bool exclusive);
// Tries as the policy says; true when granted.
bool LockByte(int fd, off_t offset, bool exclusive, const TLockPolicy& policy);
void UnlockByte(int fd, off_t offset);
// Whether another open file (here or in another process) holds a lock on
// the byte that a write lock would collide with.
bool LockedByOthers(int fd, off_t offset);

// The whole-file lock other FoxPro-family engines on Linux take (flock):
// shared for shared opens, exclusive for exclusive ones. One try; true
// when granted. It goes with the descriptor's close.
bool TryWholeFileLock(int fd, bool exclusive);

// Reads or writes exactly n bytes at offset; throws TTableError (with the
// path) on an I/O error or, for reads, on the end of the file.
void ReadExact(int fd, off_t offset, void* out, size_t n, const std::string& path);
void WriteExact(int fd, off_t offset, const void* data, size_t n, const std::string& path);
// The file's size in bytes; throws TTableError.
uint64_t FileSize(int fd, const std::string& path);
