#pragma once
// The table engine: FoxPro-compatible tables (.dbf, Visual FoxPro flavour)
// with compound indexes (.cdx), and the table base class every table of
// the server derives from.
//
// Engine API in short (TCbTable):
//   TCbTable::CreateFile(path, fields)            a new empty .dbf
//   TCbTable::Open(path, mode, read_only)         shared / deny-write / exclusive
//   table->OpenIndex(cdx, &tags) / CreateIndex    the .cdx; checked on open,
//                                                 rebuilt when unsound or left
//                                                 mid-change by a killed writer
//   SelectTag(name); Seek(key[, partial]); SeekNumber(x)
//   Top(); Bottom(); Skip(n); Go(recno); Eof(); Bof(); RecNo(); RecordCount()
//   Field("name")->AsInt() / Str() / AssignInt(..) ...  on the current record
//   AppendBlank(); ...assign fields...; Append()   a new record, stored at once
//   ...assign fields...; Update()                  the current record, in place
//   LockRecord / LockAppend / UnlockAll; Reindex(); Close()
// Keys are bytes: a character tag's key is its fields' bytes (binary data
// is fine), a numeric tag is sought with SeekNumber. Field handles stay
// valid until Close.
// Every stored record is written to the file (and every index node it
// changes) before the call returns: a process killed afterwards loses
// nothing. Moving to another record stores unstored changes first.
// Failures of the file system or of the files' structure during an
// operation throw TTableError. A table object belongs to one thread.
//
// TTableBase wraps this for the server's tables (OpenTable with the field
// and tag lists, creating what is missing); TDataModuleCodeBase opens and
// creates tables by full path for component-based tables.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "xbase/CdxIndex.h"
#include "xbase/DbfFile.h"
#include "xbase/TableBytes.h"
#include "support/DateTime.h"
#include "support/FrameMemo.h"
#include "support/Slot.h"

class TCbTable;

enum class TSeekResult { Found, After, Eof };

// A column of an open table. Reads and writes apply to the table's
// current record; writes are stored by Append or Update.
class TCbField {
 public:
  const std::string& Name() const { return f_.name; }
  char Type() const { return f_.type; }
  uint32_t Width() const { return f_.width; }
  int Decimals() const { return f_.decimals; }
  bool Binary() const { return f_.Binary(); }
  // Where the field starts in the record (the deletion flag is byte 0).
  uint32_t Offset() const { return f_.offset; }

  // The stored bytes, full width.
  std::string Bytes() const;
  // The field as text: C as stored (blank padded); I in decimal; Y with 4
  // decimals; T as "YYYYMMDDhh:mm:ss" ("00000000" for the date when blank);
  // L "T", "F" or blank; F, N, D as stored; B in shortest decimal form.
  std::string Str() const;
  // Str() without surrounding blanks.
  std::string Trimmed() const;
  int32_t AsInt() const;
  double AsDouble() const;
  int64_t AsCurrency() const;  // value x 10000
  TDateTime AsDateTime() const;  // 0 when blank
  bool AsLogical() const;

  // Bytes cut or blank padded to the width (character fields).
  void AssignBytes(std::string_view bytes);
  // Text in the form Str() gives, converted for the field's type.
  void Assign(std::string_view text);
  void AssignInt(int64_t value);
  void AssignDouble(double value);
  void AssignCurrency(int64_t value);
  void AssignDateTime(TDateTime value);  // 0 stores a blank date-time
  void AssignLogical(bool value);

 private:
  friend class TCbTable;
  TCbField(TCbTable* table, const TDbfField& f) : table_(table), f_(f) {}
  const uint8_t* At() const;
  uint8_t* MutableAt();
  TCbTable* table_;
  TDbfField f_;
};

class TCbTable {
 public:
  ~TCbTable();
  TCbTable(const TCbTable&) = delete;
  TCbTable& operator=(const TCbTable&) = delete;

  // A new empty table file; false with the reason (the file exists, the
  // directory is missing, a field definition is wrong).
  static bool CreateFile(const std::string& path, const std::vector<TFieldDef>& fields, std::string* error);
  // Opens a table file; null with the reason.
  static std::unique_ptr<TCbTable> Open(const std::string& path, TAccessMode mode, bool read_only,
                                        std::string* error);
  void Close();
  bool IsOpen() const { return dbf_.IsOpen(); }
  const std::string& Path() const { return dbf_.Path(); }
  TAccessMode Mode() const { return dbf_.Mode(); }
  bool ReadOnly() const { return dbf_.ReadOnly(); }
  // "header says N records, file holds M" for a file cut short or a count
  // short of the file (the table then holds the M); empty otherwise.
  std::string TruncationNote() const;

  // Opens the .cdx and checks it against the table. An index that is
  // unsound, does not hold one key per record, or was left mid-change by a
  // killed writer is rebuilt (not when read-only: then false). tags: what
  // to rebuild when the file itself cannot say (may be null).
  bool OpenIndex(const std::string& cdx_path, const std::vector<TTagDef>* tags, std::string* error);
  // Why the last OpenIndex rebuilt the index; empty when it did not.
  const std::string& IndexRebuildReason() const { return rebuild_reason_; }
  // Writes a new .cdx with the tags over the records (replacing any file).
  bool CreateIndex(const std::string& cdx_path, const std::vector<TTagDef>& tags, std::string* error);
  void CloseIndex();
  bool HasIndex() const { return cdx_.IsOpen(); }
  // Index pages written once per FlushIndexWrites instead of per change
  // (see TCdxIndex::SetWritesDeferred).
  void SetIndexWritesDeferred(bool on) { cdx_.SetWritesDeferred(on); }
  void FlushIndexWrites() { cdx_.FlushWrites(); }
  // Rebuilds every tag of the open index.
  bool Reindex(std::string* error = nullptr);

  size_t FieldCount() const { return fields_.size(); }
  TCbField& FieldAt(size_t i) { return *fields_[i]; }
  // The field whose name matches without case, or null.
  TCbField* Field(std::string_view name);

  size_t TagCount() { return cdx_.IsOpen() ? cdx_.TagCount() : 0; }
  TCdxTag* Tag(std::string_view name) { return cdx_.IsOpen() ? cdx_.FindTag(name) : nullptr; }
  TCdxTag& TagAt(size_t i) { return cdx_.Tag(i); }
  // Selects the tag that orders seeks and skips; false (and no change)
  // when there is no such tag.
  bool SelectTag(std::string_view name);
  // Record-number order; seeks need a tag.
  void SelectRecordOrder();
  TCdxTag* SelectedTag() const { return selected_; }

  // Seeks the key on the selected tag and makes the record found (or the
  // one after it in tag order) current. Character keys shorter than the
  // tag's key are blank padded, unless partial: then any key that begins
  // with them matches. Keys are bytes (binary keys are fine).
  TSeekResult Seek(std::string_view key, bool partial = false);
  // The same for a numeric tag.
  TSeekResult SeekNumber(double value);
  bool Top();
  bool Bottom();
  // Moves n records in the selected order (n < 0: back). False when it ran
  // past the end (then Eof) or the start (then Bof, on the first record).
  bool Skip(int64_t n = 1);
  bool Go(uint32_t recno);
  bool Eof() const { return eof_; }
  bool Bof() const { return bof_; }
  // The current record's number; RecordCount() + 1 at the end.
  uint32_t RecNo() const { return recno_; }
  uint32_t RecordCount();
  bool Deleted() const { return !record_.empty() && record_[0] == '*'; }
  // The selected tag's key of the current record (empty without a tag).
  std::string CurrentKey() const;

  // Starts a new record with every field blank; Append stores it.
  void AppendBlank();
  // Stores the new record after the last one and indexes it (under the
  // append lock while others may write the table); its number.
  uint32_t Append();
  // Stores the changed current record in place; tags whose key changed
  // are brought up to date.
  void Update();
  bool Changed() const { return changed_ || appending_; }
  // Writes bytes over the fields of a record from a field's start on,
  // straight into the file, without making the record current: for the
  // hot path of a table rewriting a few fields per record. The bytes must
  // be the fields' stored form, and no tag's key may be built from them
  // (a TTableError says so).
  void WriteInPlace(uint32_t recno, const TCbField& first, std::span<const uint8_t> bytes);

  // Locks for cooperating processes; always granted on an exclusive table.
  void SetLockPolicy(const TLockPolicy& policy) {
    lock_policy_ = policy;
    cdx_.SetLockPolicy(policy);
  }
  bool LockRecord(uint32_t recno) { return dbf_.LockRecord(recno, lock_policy_); }
  void UnlockRecord(uint32_t recno) { dbf_.UnlockRecord(recno); }
  bool LockAppend() { return dbf_.LockAppend(lock_policy_); }
  void UnlockAppend() { dbf_.UnlockAppend(); }
  void UnlockAll() { dbf_.UnlockAll(); }

 private:
  friend class TCbField;
  TCbTable() = default;
  void StoreChanges();
  void LoadRecord(uint32_t recno);
  void SetEof();
  bool PlaceCursor();
  TSeekResult SeekKey(const std::string& key);
  void RepairIndex(const std::string& cause);

  TDbfFile dbf_;
  TCdxIndex cdx_;
  std::vector<std::unique_ptr<TCbField>> fields_;
  TCdxTag* selected_ = nullptr;
  TCdxCursor cursor_;
  uint64_t cursor_generation_ = 0;
  std::vector<uint8_t> record_;  // current record, with unstored changes
  std::vector<uint8_t> stored_;  // current record as stored
  uint32_t recno_ = 0;
  bool eof_ = true;
  bool bof_ = false;
  bool appending_ = false;
  bool changed_ = false;
  TLockPolicy lock_policy_;
  std::string rebuild_reason_;
};

// Field conversions of the tables.
// "YYYYMMDDhh:mm:ss" -> date-time; 0 for a blank date or an invalid one.
TDateTime ReadDateTimeField(const TCbField& field);
TDateTime DateTimeFromFieldText(std::string_view text);
// Fixed-point values with 4 decimals (value x 10000), through their text.
void WriteCurrencyField(TCbField& field, int64_t value);
int64_t ReadCurrencyField(const TCbField& field);
std::string FormatFixed4(int64_t value);
// Text with up to 4 decimals (more are rounded) -> value x 10000; empty
// or blank text gives 0.
int64_t ParseFixed4(std::string_view text);

// Where the engine's messages for the operator go (a table file that
// cannot be opened or created); unset, they are written to stderr.
Slot<void(const std::string&)>& OperatorMessageSlot();

// The process-wide engine settings. Created by the first InitEngine.
class TCbData {
 public:
  TCbData();
  ~TCbData();
  // Lock requests retry every 1/100 s; the engine gives up after a second
  // rather than stall the event loop on a lock held elsewhere.
  void Configure();
  const TLockPolicy& LockPolicy() const { return lock_policy_; }
  static TCbData* Instance();

 private:
  TLockPolicy lock_policy_;
};

// The base of every table class: opens or creates a table and its index
// under a directory, in the system's directory notation (mapped below the
// data root; paths beginning with "/" are used as they are).
class TTableBase {
 public:
  TTableBase();
  virtual ~TTableBase();
  TTableBase(const TTableBase&) = delete;
  TTableBase& operator=(const TTableBase&) = delete;

  static void InitEngine();
  void SetPath(const std::string& directory) { directory_ = directory; }
  void SetAccessMode(int mode) { access_mode_ = mode; }
  void SetReadOnly(bool read_only) { read_only_ = read_only; }
  void SetUseIndex(bool use_index) { use_index_ = use_index; }
  // Engine errors met by the table's own operations are written here.
  void SetLog(TFrameMemo* log) { log_ = log; }

  // Opens directory + name + ".dbf" (creating it from the fields when
  // missing) and its ".cdx" (creating it from the tags when missing or
  // when the table was just made; a damaged one is rebuilt); what was
  // created is opened afresh. 0 on success; -1 when the table cannot be
  // opened or created (the operator sees "Error in Opening File " and the
  // path) or its index cannot (no message).
  int OpenTable(const std::string& name, const std::vector<TFieldDef>& fields, const std::vector<TTagDef>& tags);
  void CloseTable();
  int RecordCount();
  std::string IndexFileName() const { return directory_ + table_name_ + ".cdx"; }
  // Closes the table and deletes its .cdx; whether the file was deleted.
  bool DeleteIndexFile();
  bool Reindex();

  bool IsOpen() const { return open_; }
  const std::string& Directory() const { return directory_; }
  const std::string& TableName() const { return table_name_; }
  // Before opening: the default base name; after OpenTable: the .dbf path.
  const std::string& FileName() const { return file_name_; }
  int AccessMode() const { return access_mode_; }
  // The engine table while open, else null.
  TCbTable* Data() { return data_.get(); }

 protected:
  void SetDefaultName(const std::string& name) { file_name_ = name; }
  void LogError(const std::string& what);

 private:
  bool open_ = false;
  bool use_index_ = true;
  std::string directory_;
  std::string table_name_ = "notset";
  std::string file_name_ = "notset";
  bool read_only_ = false;
  int access_mode_ = 0;
  std::unique_ptr<TCbTable> data_;
  TFrameMemo* log_ = nullptr;
};

// The engine instance of component-based tables: exclusive-by-choice
// opening of full paths, creation that never overwrites a file.
class TDataModuleCodeBase {
 public:
  TDataModuleCodeBase();
  // Creates the table and its index; false when either file exists.
  bool CreateTable(const std::string& path, const std::vector<TFieldDef>& fields, const std::vector<TTagDef>& tags,
                   std::string* error);
  // Opens the table and, when present, the .cdx of the same base name;
  // tags: the table's own, from which a damaged or foreign index is built
  // anew (IndexRebuildReason then says why).
  std::unique_ptr<TCbTable> OpenTable(const std::string& path, TAccessMode mode, std::string* error,
                                      const std::vector<TTagDef>* tags = nullptr);
  const TLockPolicy& LockPolicy() const { return lock_policy_; }

 private:
  TLockPolicy lock_policy_;
};

// path with its extension replaced (".dbf" -> ".cdx").
std::string WithExtension(const std::string& path, const std::string& extension);
