#pragma once
// The table file (.dbf, Visual FoxPro flavour): its header and field list,
// and reading, writing and appending whole records. Every write goes to the
// file before the call returns. While no other process may write the file
// (exclusive or deny-write), records are also kept in memory once read, and
// records already in the file are rewritten through a shared mapping: the
// bytes are in the file's page cache at once (a killed process loses
// nothing), without a system call per write.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "xbase/FileLock.h"

// One column as a table is created with. Type letters: C character, I
// 32-bit integer, Y currency, T date-time, L logical, F and N numbers in
// text, B double, D date; Z is character data kept as bytes (C with the
// binary flag). Decimals matter only for F and N.
struct TFieldDef {
  std::string name{};
  char type = 'C';
  int width = 1;
  int decimals = 0;
  bool binary = false;
};

// A column of an opened table. Offset counts from the record's start,
// whose first byte is the deletion flag.
struct TDbfField {
  std::string name{};
  char type = 'C';
  uint32_t offset = 0;
  uint32_t width = 0;
  int decimals = 0;
  uint8_t flags = 0;
  bool Binary() const;
};

// 0 shared, 1 others may read but not write, 2 exclusive.
enum class TAccessMode { Shared = 0, DenyWrite = 1, Exclusive = 2 };
// Any number other than 1 and 2 counts as shared.
TAccessMode AccessModeFromInt(int mode);

class TDbfFile {
 public:
  TDbfFile() = default;
  ~TDbfFile();
  TDbfFile(const TDbfFile&) = delete;
  TDbfFile& operator=(const TDbfFile&) = delete;

  // Makes a new empty table; false (with the reason) when the file exists,
  // the directory is missing or the field list is not valid.
  static bool Create(const std::string& path, const std::vector<TFieldDef>& fields, std::string* error);
  // Opens under the access mode's file locks; false with the reason when
  // the file is missing, locked against this mode or not a table file.
  bool Open(const std::string& path, TAccessMode mode, bool read_only, std::string* error);
  void Close();

  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  const std::string& Path() const { return path_; }
  bool ReadOnly() const { return read_only_; }
  TAccessMode Mode() const { return mode_; }
  // Nobody else may write the file: its contents can be kept in memory.
  bool SoleWriter() const { return mode_ != TAccessMode::Shared; }
  // The header's count was larger than the records the file holds (a file
  // cut short): the table goes on with the records it holds.
  bool WasTruncated() const { return truncated_; }
  // The header's count was smaller than the records the file holds: the
  // table goes on with every record the file holds.
  bool WasUndercounted() const { return undercounted_; }
  uint32_t HeaderCount() const { return header_count_; }

  const std::vector<TDbfField>& Fields() const { return fields_; }
  // Index of the field whose name matches without case, or -1.
  int FindField(std::string_view name) const;
  uint32_t RecordLength() const { return record_length_; }
  // Records in the file; while others may write, read from the header again.
  uint32_t RecordCount();
  uint32_t KnownCount() const { return count_; }

  // Whole records (RecordLength bytes, deletion flag first), 1-based.
  // Each throws TTableError when the record is not in the file.
  void Read(uint32_t recno, uint8_t* out);
  void Write(uint32_t recno, const uint8_t* record);
  // Bytes of one record from offset on (within the record), in place.
  void WriteBytes(uint32_t recno, uint32_t offset, const uint8_t* data, size_t n);
  // Writes the record after the last one, then the new count; its number.
  uint32_t Append(const uint8_t* record);
  // n records from first on, straight from the file (for index builds).
  void ReadRange(uint32_t first, uint32_t n, uint8_t* out);
  // A record with every field blank.
  std::vector<uint8_t> BlankRecord() const;

  void SetIndexFlag(bool has_index);

  // Record and append locks; always granted while the file is exclusive.
  bool LockRecord(uint32_t recno, const TLockPolicy& policy);
  void UnlockRecord(uint32_t recno);
  bool LockAppend(const TLockPolicy& policy);
  void UnlockAppend();
  bool AppendLocked() const { return append_locked_; }
  void UnlockAll();

 private:
  struct Chunk {
    uint32_t first = 0;  // 0-based record index
    uint32_t count = 0;
    std::vector<uint8_t> bytes;
  };

  bool TakeOpenLocks(std::string* error);
  void ParseHeader(uint64_t file_size);
  void StampUpdateDate();
  void CheckRecno(uint32_t recno) const;
  off_t RecordOffset(uint32_t recno) const;
  Chunk& ChunkFor(uint32_t recno);
  void DropChunks();
  // Puts bytes at a position inside the records the file holds.
  void PutInFile(off_t position, const uint8_t* data, size_t n);
  void Unmap();

  int fd_ = -1;
  std::string path_;
  TAccessMode mode_ = TAccessMode::Shared;
  bool read_only_ = false;
  bool truncated_ = false;
  bool undercounted_ = false;
  bool stamped_ = false;
  uint32_t header_length_ = 0;
  uint32_t record_length_ = 0;
  uint32_t count_ = 0;
  uint32_t header_count_ = 0;
  std::vector<TDbfField> fields_;

  std::unordered_map<uint32_t, Chunk> chunks_;
  size_t cached_bytes_ = 0;
  uint32_t chunk_records_ = 1;

  uint8_t* map_ = nullptr;  // shared mapping of the file's start, while the sole writer
  size_t map_length_ = 0;

  std::set<uint32_t> record_locks_;
  bool append_locked_ = false;
};
