/*
 * Creates table files and reads, rewrites and appends their fixed-length records. Create checks
 * the field definitions and writes a header-only file. Open takes the access mode's locks, then
 * ParseHeader checks the header against its own field list and derives the record count from the
 * file size. When the mode is not shared, Read serves records from a chunk cache, and PutInFile
 * rewrites existing bytes through a shared mapping; WriteBytes and Append keep loaded chunks in
 * step with the file. In shared mode, reads and appends first reread the count from the header, so
 * records other processes append become visible.
 */
#include "xbase/DbfFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "xbase/TableFormat.h"
#include "support/Clock.h"

namespace {

// Bytes reserved after the field list's end mark in every header Create writes; ParseHeader
// accepts headers with or without them.
constexpr uint32_t kBacklinkSize = 263;
constexpr uint8_t kEofMarker = 0x1A;
constexpr uint8_t kHeaderEnd = 0x0D;
constexpr size_t kChunkBytes = 64 * 1024;
// Once the cache holds more than this, the next chunk load empties the whole cache rather than
// evicting a single chunk.
constexpr size_t kCacheLimit = 64 * 1024 * 1024;
// Address space reserved for the mapping at first; it doubles as the file grows.
constexpr size_t kMapReserve = 64 * 1024 * 1024;

// The length test comes first, so std::equal never reads past b; the comparison ignores case byte
// by byte.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

// Width a type must have, or 0 when the width is the creator's choice.
uint32_t FixedWidth(char type) {
  switch (type) {
    case 'I': return 4;
    case 'Y': case 'T': case 'B': case 'D': return 8;
    case 'L': return 1;
    default: return 0;
  }
}

// Returns an empty string for a valid definition, else the first reason it fails; the type letter
// is checked without regard to case.
std::string CheckFieldDef(const TFieldDef& f) {
  if (f.name.empty() || f.name.size() > 10) return "field name must have 1 to 10 characters: " + f.name;
  for (char c : f.name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return "bad field name: " + f.name;
  const char t = static_cast<char>(std::toupper(static_cast<unsigned char>(f.type)));
  if (std::string_view("CZIYTLFNBD").find(t) == std::string_view::npos)
    return std::string("unsupported field type ") + f.type + " for " + f.name;
  const uint32_t fixed = FixedWidth(t);
  if (fixed && static_cast<uint32_t>(f.width) != fixed) return "wrong width for field " + f.name;
  if (f.width < 1 || f.width > 254) return "wrong width for field " + f.name;
  // F and N are capped at 20 wide, and a nonzero decimals may be at most width minus 2: width 10
  // allows up to 8 decimals.
  if ((t == 'F' || t == 'N') && (f.width > 20 || f.decimals < 0 || (f.decimals > 0 && f.decimals > f.width - 2)))
    return "wrong decimals for field " + f.name;
  return {};
}

}  // namespace

bool TDbfField::Binary() const { return (flags & kDbfBinaryFlag) != 0; }

TAccessMode AccessModeFromInt(int mode) {
  if (mode == 1) return TAccessMode::DenyWrite;
  if (mode == 2) return TAccessMode::Exclusive;
  return TAccessMode::Shared;
}

TDbfFile::~TDbfFile() { Close(); }

// Builds the whole header image in memory and writes it in one call. O_EXCL means an existing file
// is never overwritten, and a failed write removes the partial file.
bool TDbfFile::Create(const std::string& path, const std::vector<TFieldDef>& fields, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (fields.empty()) return fail("a table needs at least one field");
  if (fields.size() > 255) return fail("too many fields");
  // Starts at 1 for the deletion flag byte that leads every record.
  uint32_t record_length = 1;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (std::string why = CheckFieldDef(fields[i]); !why.empty()) return fail(why);
    // A pairwise check that ignores case, so Name and NAME clash.
    for (size_t j = 0; j < i; ++j)
      if (SameName(fields[i].name, fields[j].name)) return fail("duplicate field name " + fields[i].name);
    record_length += static_cast<uint32_t>(fields[i].width);
  }
  // The header stores the record length in 16 bits.
  if (record_length > 65500) return fail("record too long");

  // 32 fixed bytes, 32 per field, one end-mark byte, then the backlink area: 3 fields give 32 + 96
  // + 1 + 263 = 392.
  const uint32_t header_length = 32 + 32 * static_cast<uint32_t>(fields.size()) + 1 + kBacklinkSize;
  // One byte past the header holds the end-of-file marker, since a new table has no records.
  std::vector<uint8_t> image(header_length + 1, 0);
  TFileBytesWriter out(image.data(), image.size());
  const DateParts today = DecodeDateTime(Now());
  TDbfHeader h{};
  h.version = 0x30;
  h.updated_yy = static_cast<uint8_t>(today.year - 1900);
  h.updated_mm = static_cast<uint8_t>(today.month);
  h.updated_dd = static_cast<uint8_t>(today.day);
  h.header_length = static_cast<uint16_t>(header_length);
  h.record_length = static_cast<uint16_t>(record_length);
  h.code_page = 0x03;
  EncodeDbfHeader(h, out);
  // Field displacements count from the record's start, so the first field sits at 1, after the
  // deletion flag.
  uint32_t offset = 1;
  for (size_t i = 0; i < fields.size(); ++i) {
    const TFieldDef& f = fields[i];
    TDbfFieldDescriptor d{};
    for (size_t k = 0; k < f.name.size(); ++k)
      d.name[k] = static_cast<char>(std::toupper(static_cast<unsigned char>(f.name[k])));
    const char t = static_cast<char>(std::toupper(static_cast<unsigned char>(f.type)));
    // Z is never stored as a type: it becomes C with the binary flag set two lines below.
    d.type = t == 'Z' ? 'C' : t;
    d.displacement = offset;
    d.length = static_cast<uint8_t>(f.width);
    // Readers take a currency field's scale from its decimals: always 4.
    d.decimals = static_cast<uint8_t>((t == 'F' || t == 'N') ? f.decimals : (t == 'Y' ? 4 : 0));
    d.flags = (t == 'Z' || (t == 'C' && f.binary)) ? kDbfBinaryFlag : 0;
    EncodeFieldDescriptor(d, out, 32 + 32 * i);
    offset += static_cast<uint32_t>(f.width);
  }
  // The end mark follows the last descriptor at 32 + 32 * n; the backlink bytes after it stay
  // zero.
  out.U8(32 + 32 * fields.size(), kHeaderEnd);
  out.U8(header_length, kEofMarker);

  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail("cannot create " + path + ": " + std::strerror(errno));
  try {
    WriteExact(fd, 0, image.data(), image.size(), path);
  } catch (const TTableError& e) {
    ::close(fd);
    ::unlink(path.c_str());
    return fail(e.what());
  }
  ::close(fd);
  return true;
}

bool TDbfFile::Open(const std::string& path, TAccessMode mode, bool read_only, std::string* error) {
  // Any table already open is closed first. The path and mode are set before the open, so error
  // messages and the lock step use the new values.
  Close();
  path_ = path;
  mode_ = mode;
  read_only_ = read_only;
  // Locks that keep others out need a descriptor open for writing.
  const bool need_write_fd = !read_only || mode != TAccessMode::Shared;
  fd_ = ::open(path.c_str(), (need_write_fd ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  // A read-only open in a locking mode falls back to a read-only descriptor when the file cannot
  // be opened for writing.
  if (fd_ < 0 && read_only) fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    if (error) *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  try {
    // Locks are taken before the header is read. Any failure calls Close, and closing the
    // descriptor drops the locks already taken.
    if (!TakeOpenLocks(error)) {
      Close();
      return false;
    }
    ParseHeader(FileSize(fd_, path_));
  } catch (const TTableError& e) {
    if (error) *error = e.what();
    Close();
    return false;
  }
  return true;
}

// Every mode takes a whole-file lock and a lock on the open byte; both are exclusive only in
// exclusive mode. A writer also locks the writer byte, exclusively only in deny-write mode, and a
// reader in deny-write mode locks it exclusively. Any refusal gives the in-use message.
bool TDbfFile::TakeOpenLocks(std::string* error) {
  const bool exclusive = mode_ == TAccessMode::Exclusive;
  bool ok = TryWholeFileLock(fd_, exclusive) && TryLockByte(fd_, kLockOpenByte, exclusive);
  if (ok && !read_only_) ok = TryLockByte(fd_, kLockWriterByte, mode_ == TAccessMode::DenyWrite);
  if (ok && read_only_ && mode_ == TAccessMode::DenyWrite) ok = TryLockByte(fd_, kLockWriterByte, true);
  if (!ok && error) *error = "file is in use by another program: " + path_;
  return ok;
}

// Validates the header against its own field list and the file size, throwing TTableFormatError on
// any mismatch. Only then does it set the lengths, counts and chunk size.
void TDbfFile::ParseHeader(uint64_t file_size) {
  if (file_size < 32) throw TTableFormatError("not a table file (too short): " + path_);
  uint8_t head[32];
  ReadExact(fd_, 0, head, sizeof head, path_);
  const TDbfHeader h = DecodeDbfHeader(TFileBytesReader(head, sizeof head));
  // The header must hold at least the 32 fixed bytes and the end mark, and it cannot be longer
  // than the file.
  if (h.header_length < 33 || h.header_length > file_size)
    throw TTableFormatError("bad header length in " + path_);
  if (h.record_length < 1) throw TTableFormatError("bad record length in " + path_);

  std::vector<uint8_t> header(h.header_length);
  ReadExact(fd_, 0, header.data(), header.size(), path_);
  const TFileBytesReader in(header.data(), header.size());
  fields_.clear();
  uint32_t offset = 1;
  size_t pos = 32;
  // Descriptors are read 32 bytes at a time until the end mark or the end of the header.
  for (; pos + 32 <= header.size() && in.U8(pos) != kHeaderEnd; pos += 32) {
    const TDbfFieldDescriptor d = DecodeFieldDescriptor(in, pos);
    TDbfField f;
    size_t len = 0;
    while (len < sizeof d.name && d.name[len] != '\0') ++len;
    f.name.assign(d.name, len);
    while (!f.name.empty() && f.name.back() == ' ') f.name.pop_back();
    f.type = static_cast<char>(std::toupper(static_cast<unsigned char>(d.type)));
    // Offsets are recomputed from the widths in order; the stored displacement is not used.
    f.offset = offset;
    f.width = d.length;
    f.decimals = d.decimals;
    f.flags = d.flags;
    if (f.width == 0) throw TTableFormatError("field of width 0 in " + path_);
    // A D field may have a width other than 8 in files that are read, although Create always
    // writes 8.
    if (const uint32_t fixed = FixedWidth(f.type); fixed && f.width != fixed && f.type != 'D')
      throw TTableFormatError("field " + f.name + " has the wrong width in " + path_);
    offset += f.width;
    if (offset > h.record_length) throw TTableFormatError("fields longer than the record in " + path_);
    fields_.push_back(std::move(f));
  }
  if (fields_.empty()) throw TTableFormatError("table without fields: " + path_);
  // A header that disagrees with its own field list would place every
  // record wrongly: believing it serves garbage and writes over records.
  if (pos >= header.size() || in.U8(pos) != kHeaderEnd)
    throw TTableFormatError("field list without its end mark in " + path_);
  if (offset != h.record_length)
    throw TTableFormatError("record length " + std::to_string(h.record_length) + " is not 1 + the fields' " +
                            std::to_string(offset - 1) + " in " + path_);
  // The header may omit the backlink area: with 3 fields the end mark is at 128, so 129 and 392
  // are both accepted.
  if (h.header_length != pos + 1 && h.header_length != pos + 1 + kBacklinkSize)
    throw TTableFormatError("header length " + std::to_string(h.header_length) + " does not match " +
                            std::to_string(fields_.size()) + " fields in " + path_);

  header_length_ = h.header_length;
  record_length_ = h.record_length;
  // Counts only whole records after the header: with a header of 392, records of 50 and a file of
  // 600 bytes, (600 - 392) / 50 = 4.
  const uint64_t room = (file_size - header_length_) / record_length_;
  count_ = header_count_ = h.record_count;
  truncated_ = count_ > room;
  // Fewer than the file holds: the count is the damaged part (an append
  // writes its record before the count), so the records are believed.
  undercounted_ = count_ < room;
  if (truncated_ || undercounted_) count_ = static_cast<uint32_t>(std::min<uint64_t>(room, UINT32_MAX));
  // With 100-byte records, a 64 KiB chunk holds 65536 / 100 = 655 records.
  chunk_records_ = static_cast<uint32_t>(std::max<size_t>(1, kChunkBytes / record_length_));
}

// Unmaps before closing and resets per-table state. The path, mode and read-only flag stay until
// the next Open.
void TDbfFile::Close() {
  Unmap();
  if (fd_ >= 0) {
    UnlockAll();
    ::close(fd_);  // drops the open locks with the descriptor
  }
  fd_ = -1;
  fields_.clear();
  DropChunks();
  count_ = 0;
  stamped_ = false;
  truncated_ = false;
  undercounted_ = false;
}

int TDbfFile::FindField(std::string_view name) const {
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  for (size_t i = 0; i < fields_.size(); ++i)
    if (SameName(fields_[i].name, name)) return static_cast<int>(i);
  return -1;
}

// In shared mode, rereads the count at header byte 4 and caps it at the whole records the file's
// size allows. Otherwise count_ is returned unchanged, since only this object changes the file.
uint32_t TDbfFile::RecordCount() {
  if (fd_ >= 0 && !SoleWriter()) {
    uint8_t raw[4];
    ReadExact(fd_, 4, raw, sizeof raw, path_);
    const uint32_t stored = TFileBytesReader(raw, 4).LE32(0);
    const uint64_t size = FileSize(fd_, path_);
    // A file no longer than the header gives 0 instead of an unsigned underflow.
    const uint64_t room = size > header_length_ ? (size - header_length_) / record_length_ : 0;
    count_ = static_cast<uint32_t>(std::min<uint64_t>(stored, room));
  }
  return count_;
}

void TDbfFile::CheckRecno(uint32_t recno) const {
  if (fd_ < 0) throw TTableError("table is not open");
  if (recno < 1 || recno > count_) throw TTableError("record " + std::to_string(recno) + " is not in " + path_);
}

off_t TDbfFile::RecordOffset(uint32_t recno) const {
  // Record 1 starts right after the header: with a header of 392 and records of 50, record 3
  // starts at 392 + 2 * 50 = 492.
  return static_cast<off_t>(header_length_) + static_cast<off_t>(recno - 1) * record_length_;
}

// Returns the cached chunk that holds recno. It loads the chunk on first use and reads only the
// missing tail when the table has grown. Callers check recno first, so count_ - c.first cannot
// underflow.
TDbfFile::Chunk& TDbfFile::ChunkFor(uint32_t recno) {
  const uint32_t index = (recno - 1) / chunk_records_;
  auto it = chunks_.find(index);
  if (it == chunks_.end()) {
    if (cached_bytes_ > kCacheLimit) DropChunks();
    it = chunks_.emplace(index, Chunk{index * chunk_records_, 0, {}}).first;
  }
  Chunk& c = it->second;
  // With 655 records per chunk and 1000 records, chunk 1 starts at 655 and wants 345.
  const uint32_t want = std::min(chunk_records_, count_ - c.first);
  if (c.count < want) {  // load what the chunk lacks (new, or grown since)
    const size_t have = c.bytes.size();
    c.bytes.resize(static_cast<size_t>(want) * record_length_);
    // c.first + c.count is the 0-based index of the first missing record, so adding 1 gives its
    // record number.
    ReadExact(fd_, RecordOffset(c.first + c.count + 1), c.bytes.data() + have, c.bytes.size() - have, path_);
    cached_bytes_ += c.bytes.size() - have;
    c.count = want;
  }
  return c;
}

void TDbfFile::DropChunks() {
  chunks_.clear();
  cached_bytes_ = 0;
}

// In shared mode, refreshes the count and reads straight from the file, bypassing the cache.
void TDbfFile::Read(uint32_t recno, uint8_t* out) {
  if (!SoleWriter()) RecordCount();
  CheckRecno(recno);
  if (!SoleWriter()) {
    ReadExact(fd_, RecordOffset(recno), out, record_length_, path_);
    return;
  }
  const Chunk& c = ChunkFor(recno);
  std::memcpy(out, c.bytes.data() + static_cast<size_t>(recno - 1 - c.first) * record_length_, record_length_);
}

// Always reads straight from the file, even as sole writer, and does not refresh the count.
// Checking both ends bounds the whole range.
void TDbfFile::ReadRange(uint32_t first, uint32_t n, uint8_t* out) {
  if (n == 0) return;
  CheckRecno(first);
  CheckRecno(first + n - 1);
  ReadExact(fd_, RecordOffset(first), out, static_cast<size_t>(n) * record_length_, path_);
}

// Writes today's date into header bytes 1 to 3 once per open; Close clears stamped_.
void TDbfFile::StampUpdateDate() {
  if (stamped_) return;
  const DateParts today = DecodeDateTime(Now());
  const uint8_t ymd[3] = {static_cast<uint8_t>(today.year - 1900), static_cast<uint8_t>(today.month),
                          static_cast<uint8_t>(today.day)};
  WriteExact(fd_, 1, ymd, sizeof ymd, path_);
  stamped_ = true;
}

void TDbfFile::Write(uint32_t recno, const uint8_t* record) { WriteBytes(recno, 0, record, record_length_); }

void TDbfFile::WriteBytes(uint32_t recno, uint32_t offset, const uint8_t* data, size_t n) {
  if (read_only_) throw TTableError("table is open read-only: " + path_);
  CheckRecno(recno);
  // Written as n > length - offset so that offset + n cannot overflow.
  if (offset > record_length_ || n > record_length_ - offset) throw TTableError("write past the record in " + path_);
  StampUpdateDate();
  PutInFile(RecordOffset(recno) + offset, data, n);
  if (!SoleWriter()) return;
  auto it = chunks_.find((recno - 1) / chunk_records_);
  // Only a chunk that already holds this record is patched. A record not loaded yet is read from
  // the file, which already has the new bytes.
  if (it != chunks_.end() && recno - 1 - it->second.first < it->second.count)
    std::memcpy(it->second.bytes.data() + static_cast<size_t>(recno - 1 - it->second.first) * record_length_ + offset,
                data, n);
}

// As sole writer, writes through a shared mapping, remapping when the end lies beyond it. In
// shared mode, or when mmap fails (which leaves map_length_ at 0), it falls back to pwrite.
void TDbfFile::PutInFile(off_t position, const uint8_t* data, size_t n) {
  const size_t end = static_cast<size_t>(position) + n;
  if (SoleWriter() && end > map_length_) {
    // Only bytes the file already holds are written here, so the mapping
    // may reach past the end of the file: nothing there is ever touched.
    Unmap();
    size_t length = kMapReserve;
    while (length < end) length *= 2;
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (p != MAP_FAILED) {
      map_ = static_cast<uint8_t*>(p);
      map_length_ = length;
    }
  }
  if (end <= map_length_) std::memcpy(map_ + position, data, n);
  else WriteExact(fd_, position, data, n, path_);
}

void TDbfFile::Unmap() {
  if (map_) ::munmap(map_, map_length_);
  map_ = nullptr;
  map_length_ = 0;
}

uint32_t TDbfFile::Append(const uint8_t* record) {
  if (read_only_) throw TTableError("table is open read-only: " + path_);
  if (fd_ < 0) throw TTableError("table is not open");
  if (!SoleWriter()) RecordCount();
  // The count is 32 bits, so record UINT32_MAX is the last.
  if (count_ == UINT32_MAX) throw TTableError("table is full: " + path_);
  StampUpdateDate();
  const uint32_t recno = count_ + 1;
  // The record (and the end marker) first, then the count that makes it
  // part of the table: a process killed between the two loses only a
  // record nobody was told about.
  std::vector<uint8_t> out(record, record + record_length_);
  // The marker lands just past the new last record, where the next append overwrites it.
  out.push_back(kEofMarker);
  WriteExact(fd_, RecordOffset(recno), out.data(), out.size(), path_);
  uint8_t raw[4];
  TFileBytesWriter(raw, 4).LE32(0, recno);
  PutInFile(4, raw, sizeof raw);  // through the mapping while the sole writer: no second system call
  count_ = recno;
  if (SoleWriter()) {
    auto it = chunks_.find((recno - 1) / chunk_records_);
    // A chunk grows only when its loaded records end right before the new one. Other chunks pick
    // the record up through ChunkFor's tail load.
    if (it != chunks_.end() && it->second.first + it->second.count == recno - 1) {
      it->second.bytes.insert(it->second.bytes.end(), record, record + record_length_);
      it->second.count++;
      cached_bytes_ += record_length_;
    }
  }
  return recno;
}

// The deletion flag and text-like fields are spaces; I, Y, T and B fields are zero bytes.
std::vector<uint8_t> TDbfFile::BlankRecord() const {
  std::vector<uint8_t> rec(record_length_, ' ');
  for (const TDbfField& f : fields_)
    if (f.type == 'I' || f.type == 'Y' || f.type == 'T' || f.type == 'B')
      std::memset(rec.data() + f.offset, 0, f.width);
  return rec;
}

// Sets or clears bit 0 of header byte 28, writing only on a change. When read-only or closed, it
// silently does nothing.
void TDbfFile::SetIndexFlag(bool has_index) {
  if (read_only_ || fd_ < 0) return;
  uint8_t flags = 0;
  ReadExact(fd_, 28, &flags, 1, path_);
  const uint8_t want = has_index ? (flags | 0x01) : (flags & ~0x01);
  if (want != flags) WriteExact(fd_, 28, &want, 1, path_);
}

// Each record lock is an exclusive lock on the byte at kLockAppendByte minus the record number.
// Locking a record already held succeeds without a call. In exclusive mode nothing is locked or
// remembered.
bool TDbfFile::LockRecord(uint32_t recno, const TLockPolicy& policy) {
  if (fd_ < 0) return false;
  if (mode_ == TAccessMode::Exclusive || record_locks_.count(recno)) return true;
  if (!LockByte(fd_, kLockAppendByte - static_cast<off_t>(recno), true, policy)) return false;
  record_locks_.insert(recno);
  return true;
}

void TDbfFile::UnlockRecord(uint32_t recno) {
  if (record_locks_.erase(recno)) UnlockByte(fd_, kLockAppendByte - static_cast<off_t>(recno));
}

bool TDbfFile::LockAppend(const TLockPolicy& policy) {
  if (fd_ < 0) return false;
  // In exclusive mode the flag is set without a lock, and UnlockAppend skips the unlock for it.
  if (mode_ == TAccessMode::Exclusive || append_locked_) return append_locked_ = true;
  append_locked_ = LockByte(fd_, kLockAppendByte, true, policy);
  return append_locked_;
}

void TDbfFile::UnlockAppend() {
  if (append_locked_ && mode_ != TAccessMode::Exclusive) UnlockByte(fd_, kLockAppendByte);
  append_locked_ = false;
}

// Releases every record lock this object took, then the append lock.
void TDbfFile::UnlockAll() {
  for (uint32_t r : record_locks_) UnlockByte(fd_, kLockAppendByte - static_cast<off_t>(r));
  record_locks_.clear();
  UnlockAppend();
}
