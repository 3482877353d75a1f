/*
 * Reads and writes dbf tables with cdx indexes through a current-record model. TCbField converts
 * between each field type's stored bytes (I, Y, B, T, F, N, C, L, D) and text, numbers, currency
 * and date-times. TCbTable keeps a working copy of the record, the copy the file holds, and flags
 * for pending appends or changes. Those edits are stored before any move, seek or index change.
 * Moves follow record order, or the selected tag's cursor when a tag is selected. Index updates
 * run under the append lock, and a failure rebuilds the index. TTableBase and TDataModuleCodeBase
 * open or create table and index files on top of this, the first logging errors and returning -1.
 */
#include "xbase/CBDatabase.h"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "xbase/KeyExpression.h"
#include "support/UtilsDir.h"

namespace {

// T fields store a Julian day number, and subtracting this constant gives TDateTime's day count.
constexpr int64_t kJulianOf18991230 = 2415019;
constexpr int64_t kMsPerDayInt = 86400000;

// Blanks and NUL bytes are removed at both ends, so an all-blank field gives an empty string.
std::string TrimBlanks(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\0')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\0')) --e;
  return std::string(s.substr(b, e - b));
}

// Only pads on the left with zeros; a value wider than width is not cut.
std::string Digits(int64_t v, int width) {
  std::string s = std::to_string(v);
  if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<size_t>(width) - s.size(), '0');
  return s;
}

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12, and the callers check the month before calling.
  return m == 2 && LeapYear(y) ? 29 : days[m - 1];
}

}  // namespace

// ---------------------------------------------------------------- conversions

std::string FormatFixed4(int64_t value) {
  // The value is in ten-thousandths: -12345 prints as "-1.2345" and 5 as "0.0005". Negating
  // through uint64_t also handles the most negative int64.
  const bool negative = value < 0;
  const uint64_t a = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%llu.%04llu", negative ? "-" : "", static_cast<unsigned long long>(a / 10000),
                static_cast<unsigned long long>(a % 10000));
  return buf;
}

// Only the first 14 whole digits add to the value, and later ones are skipped. The fifth decimal
// rounds the fourth: "12.34567" gives 12 and 3456, and the 7 rounds up to 123457. "1.5" pads to
// 15000. Parsing stops at the first other character, so empty text gives 0.
int64_t ParseFixed4(std::string_view text) {
  const std::string t = TrimBlanks(text);
  size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) negative = t[i++] == '-';
  int64_t whole = 0;
  int whole_digits = 0;
  for (; i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])); ++i)
    if (++whole_digits <= 14) whole = whole * 10 + (t[i] - '0');
  int64_t frac = 0;
  int frac_digits = 0;
  bool round_up = false;
  if (i < t.size() && t[i] == '.') {
    for (++i; i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])); ++i) {
      if (frac_digits < 4) frac = frac * 10 + (t[i] - '0');
      else if (frac_digits == 4) round_up = t[i] >= '5';
      ++frac_digits;
    }
  }
  for (; frac_digits < 4; ++frac_digits) frac *= 10;
  const int64_t v = whole * 10000 + frac + (round_up ? 1 : 0);
  return negative ? -v : v;
}

// Reads a four-digit year, then month and day, with hour at 8, minute at 11 and second at 14; the
// characters at 10 and 13 are not checked. An all-zero date, a non-digit or an impossible date
// gives 0.
TDateTime DateTimeFromFieldText(std::string_view text) {
  if (text.size() < 16) return 0;
  auto number = [&](size_t at, size_t n, int& out) {
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, s;
  if (!number(0, 4, y) || !number(4, 2, mo) || !number(6, 2, d)) return 0;
  if (y == 0 && mo == 0 && d == 0) return 0;
  if (!number(8, 2, h) || !number(11, 2, mi) || !number(14, 2, s)) return 0;
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo) || h > 23 || mi > 59 || s > 59) return 0;
  return EncodeDateTime(y, mo, d, h, mi, s);
}

TDateTime ReadDateTimeField(const TCbField& field) { return DateTimeFromFieldText(field.Str()); }

void WriteCurrencyField(TCbField& field, int64_t value) { field.Assign(FormatFixed4(value)); }

int64_t ReadCurrencyField(const TCbField& field) { return ParseFixed4(field.Str()); }

// The slot is created on first use; while it is unset, ShowOperator prints to stderr.
Slot<void(const std::string&)>& OperatorMessageSlot() {
  static Slot<void(const std::string&)> slot;
  return slot;
}

namespace {

void ShowOperator(const std::string& message) {
  if (OperatorMessageSlot()) OperatorMessageSlot()(message);
  else std::fprintf(stderr, "%s\n", message.c_str());
}

}  // namespace

// ---------------------------------------------------------------- fields

const uint8_t* TCbField::At() const {
  // The working buffer is empty after Close and sized by LoadRecord, SetEof or AppendBlank, so a
  // field past its end means there is no record.
  if (table_->record_.size() < f_.offset + f_.width) throw TTableError("table has no current record");
  return table_->record_.data() + f_.offset;
}

// An appending record is stored by Append whatever changed_ says, so only edits to an existing
// record set the flag that StoreChanges checks.
uint8_t* TCbField::MutableAt() {
  if (table_->ReadOnly()) throw TTableError("table is open read-only: " + table_->Path());
  if (table_->eof_ && !table_->appending_) throw TTableError("no current record to change in " + table_->Path());
  uint8_t* p = const_cast<uint8_t*>(At());
  if (!table_->appending_) table_->changed_ = true;
  return p;
}

std::string TCbField::Bytes() const { return std::string(reinterpret_cast<const char*>(At()), f_.width); }

// T fields print in the layout DateTimeFromFieldText reads, so Str and Assign round-trip; day 0
// prints as all zeros, which reads back as 0. The milliseconds are clamped to one day: 45296000
// prints as 12:34:56.
std::string TCbField::Str() const {
  const TFileBytesReader in(At(), f_.width);
  switch (f_.type) {
    case 'I': return std::to_string(in.LE32s(0));
    case 'Y': return FormatFixed4(in.LE64s(0));
    case 'B': {
      char buf[40];
      // to_chars without a precision gives the shortest text that reads back as the same double.
      const auto r = std::to_chars(buf, buf + sizeof buf, AsDouble());
      return std::string(buf, r.ptr);
    }
    case 'T': {
      const int32_t jd = in.LE32s(0);
      if (jd == 0) return "0000000000:00:00";
      const int32_t ms = std::min<int32_t>(std::max<int32_t>(in.LE32s(4), 0), kMsPerDayInt - 1);
      const DateParts p = DecodeDateTime(static_cast<double>(jd - kJulianOf18991230));
      return Digits(p.year, 4) + Digits(p.month, 2) + Digits(p.day, 2) + Digits(ms / 3600000, 2) + ":" +
             Digits(ms / 60000 % 60, 2) + ":" + Digits(ms / 1000 % 60, 2);
    }
    default: return Bytes();
  }
}

std::string TCbField::Trimmed() const { return TrimBlanks(Str()); }

// Y values divide by 10000 and truncate toward zero. Other types truncate the double, and a value
// outside int32 or NaN gives 0.
int32_t TCbField::AsInt() const {
  if (f_.type == 'I') return TFileBytesReader(At(), 4).LE32s(0);
  if (f_.type == 'Y') return static_cast<int32_t>(AsCurrency() / 10000);
  const double v = std::trunc(AsDouble());
  if (!(v >= -2147483648.0 && v <= 2147483647.0)) return 0;
  return static_cast<int32_t>(v);
}

double TCbField::AsDouble() const {
  switch (f_.type) {
    case 'I': case 'Y': case 'B': case 'F': case 'N': return FieldNumber(f_, table_->record_.data());
    case 'T': return AsDateTime();
    // Text fields go through strtod, so text that is not numeric gives 0.
    default: return std::strtod(Trimmed().c_str(), nullptr);
  }
}

int64_t TCbField::AsCurrency() const {
  switch (f_.type) {
    case 'Y': return TFileBytesReader(At(), 8).LE64s(0);
    case 'I': return static_cast<int64_t>(AsInt()) * 10000;
    case 'C': return ParseFixed4(Str());
    default: {
      // Values are scaled and rounded: 1.23456 gives 12346. Beyond about the int64 range the
      // result is 0.
      const double v = std::round(AsDouble() * 10000.0);
      return std::fabs(v) < 9.2e18 ? static_cast<int64_t>(v) : 0;
    }
  }
}

TDateTime TCbField::AsDateTime() const {
  if (f_.type == 'T') {
    const TFileBytesReader in(At(), 8);
    const int32_t jd = in.LE32s(0);
    if (jd == 0) return 0;
    // Whole days since the Julian base, plus the milliseconds as a fraction of a day.
    return static_cast<double>(jd - kJulianOf18991230) + static_cast<double>(in.LE32s(4)) / kMsPerDay;
  }
  // A D field holds eight date digits; appending a midnight time lets the date-time parser read
  // it.
  if (f_.type == 'D') return DateTimeFromFieldText(Bytes() + "00:00:00");
  return 0;
}

bool TCbField::AsLogical() const {
  const char c = static_cast<char>(*At());
  return c == 'T' || c == 't' || c == 'Y' || c == 'y';
}

void TCbField::AssignBytes(std::string_view bytes) {
  uint8_t* p = MutableAt();
  // Longer text is cut to the field width; shorter text is padded with blanks.
  const size_t n = std::min<size_t>(bytes.size(), f_.width);
  std::memcpy(p, bytes.data(), n);
  std::memset(p + n, ' ', f_.width - n);
}

void TCbField::Assign(std::string_view text) {
  switch (f_.type) {
    case 'I': AssignInt(std::strtoll(TrimBlanks(text).c_str(), nullptr, 10)); return;
    case 'Y': AssignCurrency(ParseFixed4(text)); return;
    case 'F': case 'N': case 'B': AssignDouble(std::strtod(TrimBlanks(text).c_str(), nullptr)); return;
    case 'T': AssignDateTime(DateTimeFromFieldText(text)); return;
    case 'L': AssignLogical(!text.empty() && std::string_view("TtYy").find(text[0]) != std::string_view::npos); return;
    default: AssignBytes(text);
  }
}

void TCbField::AssignInt(int64_t value) {
  switch (f_.type) {
    case 'I':
      // Out of int32 range is refused with an error rather than cut down.
      if (value < INT32_MIN || value > INT32_MAX)
        throw TTableError("value " + std::to_string(value) + " does not fit field " + f_.name);
      TFileBytesWriter(MutableAt(), 4).LE32(0, static_cast<int32_t>(value));
      return;
    case 'Y': AssignCurrency(value * 10000); return;
    case 'L': AssignLogical(value != 0); return;
    case 'C': AssignBytes(std::to_string(value)); return;
    default: AssignDouble(static_cast<double>(value));
  }
}

void TCbField::AssignDouble(double value) {
  switch (f_.type) {
    case 'F': case 'N': {
      const std::string s = FoxStr(value, static_cast<int>(f_.width), f_.decimals);
      std::memcpy(MutableAt(), s.data(), f_.width);
      return;
    }
    case 'B': {
      // The double's bit pattern is stored as a little-endian 64-bit value.
      uint64_t bits;
      std::memcpy(&bits, &value, sizeof bits);
      TFileBytesWriter(MutableAt(), 8).LE64(0, static_cast<int64_t>(bits));
      return;
    }
    case 'I': {
      // Range is checked on the rounded double before the cast, since converting an out-of-range
      // double to an integer is undefined.
      const double r = std::round(value);
      if (!(r >= INT32_MIN && r <= INT32_MAX)) throw TTableError("value does not fit field " + f_.name);
      AssignInt(static_cast<int64_t>(r));
      return;
    }
    case 'Y': {
      const double r = std::round(value * 10000.0);
      if (!(std::fabs(r) < 9.2e18)) throw TTableError("value does not fit field " + f_.name);
      AssignCurrency(static_cast<int64_t>(r));
      return;
    }
    case 'T': AssignDateTime(value); return;
    case 'L': AssignLogical(value != 0); return;
    default: AssignBytes(FoxStr(value, static_cast<int>(f_.width), 0));
  }
}

void TCbField::AssignCurrency(int64_t value) {
  switch (f_.type) {
    case 'Y': TFileBytesWriter(MutableAt(), 8).LE64(0, value); return;
    // Truncates toward zero: 25000 (2.5) stores 2.
    case 'I': AssignInt(value / 10000); return;
    case 'C': AssignBytes(FormatFixed4(value)); return;
    default: AssignDouble(static_cast<double>(value) / 10000.0);
  }
}

void TCbField::AssignDateTime(TDateTime value) {
  if (f_.type == 'D') {
    // A zero date-time leaves the D field blank.
    if (value == 0) return AssignBytes("");
    const DateParts p = DecodeDateTime(value);
    AssignBytes(Digits(p.year, 4) + Digits(p.month, 2) + Digits(p.day, 2));
    return;
  }
  if (f_.type != 'T') throw TTableError("field " + f_.name + " holds no date-time");
  int32_t jd = 0, ms = 0;
  // Zero or a non-finite value stores day 0, which reads back as 0. Rounding can reach a full day,
  // as with a fraction of 0.9999999999, so m becomes 86400000 and is carried into the next day.
  // The 1e9 bound keeps the day plus the Julian base inside int32.
  if (value != 0 && std::isfinite(value)) {
    double days = std::floor(value);
    int64_t m = std::llround((value - days) * kMsPerDay);
    if (m >= kMsPerDayInt) {
      days += 1;
      m -= kMsPerDayInt;
    }
    if (std::fabs(days) > 1e9) throw TTableError("date-time out of range for field " + f_.name);
    jd = static_cast<int32_t>(static_cast<int64_t>(days) + kJulianOf18991230);
    ms = static_cast<int32_t>(m);
  }
  TFileBytesWriter out(MutableAt(), 8);
  out.LE32(0, jd);
  out.LE32(4, ms);
}

void TCbField::AssignLogical(bool value) {
  // Fields of other types get the text "T" or "F".
  if (f_.type != 'L') return AssignBytes(value ? "T" : "F");
  *MutableAt() = value ? 'T' : 'F';
}

// ---------------------------------------------------------------- table

TCbTable::~TCbTable() { Close(); }

bool TCbTable::CreateFile(const std::string& path, const std::vector<TFieldDef>& fields, std::string* error) {
  return TDbfFile::Create(path, fields, error);
}

// The table gets the engine's lock policy when an engine exists. It opens on record 1, or at eof
// when the file holds none; a read error gives null and the message.
std::unique_ptr<TCbTable> TCbTable::Open(const std::string& path, TAccessMode mode, bool read_only,
                                         std::string* error) {
  std::unique_ptr<TCbTable> t(new TCbTable());
  if (!t->dbf_.Open(path, mode, read_only, error)) return nullptr;
  for (const TDbfField& f : t->dbf_.Fields()) t->fields_.emplace_back(new TCbField(t.get(), f));
  if (TCbData::Instance()) t->SetLockPolicy(TCbData::Instance()->LockPolicy());
  try {
    if (t->dbf_.KnownCount() > 0) t->LoadRecord(1);
    else t->SetEof();
  } catch (const TTableError& e) {
    if (error) *error = e.what();
    return nullptr;
  }
  return t;
}

// Empty unless the header's record count and the count the file holds disagree.
std::string TCbTable::TruncationNote() const {
  if (!dbf_.WasTruncated() && !dbf_.WasUndercounted()) return {};
  return "header says " + std::to_string(dbf_.HeaderCount()) + " records, file holds " +
         std::to_string(dbf_.KnownCount());
}

// Pending edits are stored first; a TTableError there is swallowed so the index and file still get
// closed.
void TCbTable::Close() {
  if (!dbf_.IsOpen()) return;
  try {
    StoreChanges();
  } catch (const TTableError&) {
  }
  CloseIndex();
  dbf_.Close();
  fields_.clear();
  record_.clear();
  stored_.clear();
  eof_ = true;
}

// Stores edits and drops the selected tag and cursor, which belong to the index being replaced. An
// index that needs rebuilding is rebuilt only when the table is writable, and the reason is kept
// for IndexRebuildReason.
bool TCbTable::OpenIndex(const std::string& cdx_path, const std::vector<TTagDef>* tags, std::string* error) {
  StoreChanges();
  selected_ = nullptr;
  cursor_ = {};
  std::string why;
  rebuild_reason_.clear();
  const auto result = cdx_.Open(cdx_path, dbf_, tags, &why);
  if (result == TCdxIndex::OpenResult::Ok) return true;
  if (result == TCdxIndex::OpenResult::NeedsRebuild && !dbf_.ReadOnly()) {
    rebuild_reason_ = why;
    if (cdx_.Rebuild(error)) return true;
  } else if (error) {
    *error = why;
  }
  cdx_.Close();
  return false;
}

bool TCbTable::CreateIndex(const std::string& cdx_path, const std::vector<TTagDef>& tags, std::string* error) {
  StoreChanges();
  selected_ = nullptr;
  cursor_ = {};
  return cdx_.Build(cdx_path, dbf_, tags, error);
}

void TCbTable::CloseIndex() {
  cdx_.Close();
  selected_ = nullptr;
  cursor_ = {};
}

bool TCbTable::Reindex(std::string* error) {
  if (!cdx_.IsOpen()) {
    if (error) *error = "table has no index";
    return false;
  }
  StoreChanges();
  // The tag is remembered by name and looked up again in the rebuilt index.
  const std::string selected = selected_ ? selected_->Name() : "";
  selected_ = nullptr;
  cursor_ = {};
  if (!cdx_.Rebuild(error)) return false;
  if (!selected.empty()) selected_ = cdx_.FindTag(selected);
  return true;
}

TCbField* TCbTable::Field(std::string_view name) {
  const int i = dbf_.FindField(name);
  return i < 0 ? nullptr : fields_[static_cast<size_t>(i)].get();
}

bool TCbTable::SelectTag(std::string_view name) {
  if (name.empty()) {
    SelectRecordOrder();
    return true;
  }
  TCdxTag* tag = Tag(name);
  if (!tag) return false;
  selected_ = tag;
  cursor_ = {};
  return true;
}

void TCbTable::SelectRecordOrder() {
  selected_ = nullptr;
  cursor_ = {};
}

// Evaluated on the working copy, so unstored edits show in the key.
std::string TCbTable::CurrentKey() const {
  return selected_ ? selected_->Expression().Evaluate(record_.data()) : std::string();
}

uint32_t TCbTable::RecordCount() { return dbf_.IsOpen() ? dbf_.RecordCount() : 0; }

// Every move, seek and index change calls this first, so a pending append or edit reaches the file
// before the working copy is replaced.
void TCbTable::StoreChanges() {
  if (appending_) Append();
  else if (changed_) Update();
}

// stored_ keeps the file's copy, which Update and PlaceCursor use to find the record's old keys.
void TCbTable::LoadRecord(uint32_t recno) {
  record_.resize(dbf_.RecordLength());
  dbf_.Read(recno, record_.data());
  stored_ = record_;
  recno_ = recno;
  eof_ = false;
  bof_ = false;
  changed_ = false;
}

// At eof the working copy is a blank record numbered one past the known count, and the tag cursor
// is dropped.
void TCbTable::SetEof() {
  record_ = dbf_.BlankRecord();
  stored_ = record_;
  recno_ = dbf_.KnownCount() + 1;
  eof_ = true;
  changed_ = false;
  cursor_ = {};
}

// Found when the key matched, After when the cursor stands on a later entry, Eof when no entry
// lies at or after the key.
TSeekResult TCbTable::SeekKey(const std::string& key) {
  StoreChanges();
  bof_ = false;
  const bool found = cdx_.Seek(*selected_, key, cursor_);
  cursor_generation_ = cdx_.Generation();
  if (!cursor_.Valid()) {
    SetEof();
    return TSeekResult::Eof;
  }
  LoadRecord(cursor_.recno);
  return found ? TSeekResult::Found : TSeekResult::After;
}

TSeekResult TCbTable::Seek(std::string_view key, bool partial) {
  if (!selected_) throw TTableError("no tag selected on " + Path());
  const uint32_t length = selected_->KeyLength();
  std::string k(key.substr(0, length));
  // A full-length seek pads the key with the expression's pad byte, for example "AB" with 8 pad
  // bytes for a 10-byte key; a partial seek keeps the shorter prefix.
  if (!partial && k.size() < length) k.resize(length, static_cast<char>(selected_->Expression().PadByte()));
  return SeekKey(k);
}

TSeekResult TCbTable::SeekNumber(double value) {
  if (!selected_) throw TTableError("no tag selected on " + Path());
  return SeekKey(selected_->Expression().NumberKey(value));
}

bool TCbTable::Top() {
  StoreChanges();
  bof_ = false;
  if (selected_) {
    if (!cdx_.First(*selected_, cursor_)) {
      SetEof();
      return false;
    }
    cursor_generation_ = cdx_.Generation();
    LoadRecord(cursor_.recno);
    return true;
  }
  if (RecordCount() == 0) {
    SetEof();
    return false;
  }
  LoadRecord(1);
  return true;
}

bool TCbTable::Bottom() {
  StoreChanges();
  bof_ = false;
  if (selected_) {
    if (!cdx_.Last(*selected_, cursor_)) {
      SetEof();
      return false;
    }
    cursor_generation_ = cdx_.Generation();
    LoadRecord(cursor_.recno);
    return true;
  }
  const uint32_t count = RecordCount();
  if (count == 0) {
    SetEof();
    return false;
  }
  LoadRecord(count);
  return true;
}

bool TCbTable::Go(uint32_t recno) {
  StoreChanges();
  bof_ = false;
  // A record outside 1 to RecordCount gives eof. The cursor is dropped because Go ignores the tag,
  // so a later tagged Skip places it again.
  if (recno < 1 || recno > RecordCount()) {
    SetEof();
    return false;
  }
  LoadRecord(recno);
  cursor_ = {};
  return true;
}

// Puts the tag cursor on the current record; false when the record is not
// in the tag (the cursor then stands on the entry after its place).
bool TCbTable::PlaceCursor() {
  cdx_.Sync();
  // The old cursor is reused only while the index generation matches the one recorded when it was
  // set.
  if (cursor_.Valid() && cursor_generation_ == cdx_.Generation()) return true;
  // The search uses the key of the stored record, not the working copy, together with its record
  // number.
  const bool exact = cdx_.SeekEntry(*selected_, selected_->Expression().Evaluate(stored_.data()), recno_, cursor_);
  cursor_generation_ = cdx_.Generation();
  return exact;
}

bool TCbTable::Skip(int64_t n) {
  StoreChanges();
  if (!selected_) {
    const uint32_t count = RecordCount();
    // From eof, counting starts at count + 1. With 5 records, from record 2 a skip of -3 reaches
    // -1, which loads record 1, sets bof and returns false; a skip of 4 reaches 6, which gives
    // eof.
    const int64_t target = static_cast<int64_t>(eof_ ? count + 1 : recno_) + n;
    if (target < 1) {
      if (count == 0) {
        SetEof();
      } else {
        LoadRecord(1);
      }
      bof_ = true;
      return false;
    }
    if (target > count) {
      SetEof();
      return false;
    }
    LoadRecord(static_cast<uint32_t>(target));
    return true;
  }
  // A skip of 0 reloads the current record from the file.
  if (n == 0) {
    if (!eof_) LoadRecord(recno_);
    return !eof_;
  }
  // Moving back from eof starts on the last entry, and that counts as one step; moving forward
  // from eof returns false.
  if (eof_) {
    if (n > 0) return false;
    if (!cdx_.Last(*selected_, cursor_)) {
      SetEof();
      bof_ = true;
      return false;
    }
    cursor_generation_ = cdx_.Generation();
    ++n;
  } else if (!PlaceCursor() && n > 0) {
    --n;  // the cursor already stands on the next entry
    if (!cursor_.Valid()) {
      SetEof();
      return false;
    }
  }
  // Running off the end going forward gives eof. Going backward it lands on the first entry with
  // bof set, and both return false.
  for (int64_t i = 0; i < (n < 0 ? -n : n); ++i) {
    const bool moved = n > 0 ? cdx_.Next(*selected_, cursor_) : cdx_.Prev(*selected_, cursor_);
    if (moved) continue;
    if (n > 0) {
      SetEof();
      return false;
    }
    if (cdx_.First(*selected_, cursor_)) {
      cursor_generation_ = cdx_.Generation();
      LoadRecord(cursor_.recno);
    } else {
      SetEof();
    }
    bof_ = true;
    return false;
  }
  cursor_generation_ = cdx_.Generation();
  if (!cursor_.Valid()) {
    SetEof();
    return false;
  }
  LoadRecord(cursor_.recno);
  return true;
}

// The blank record lives only in memory until Append, called directly or through the next
// StoreChanges.
void TCbTable::AppendBlank() {
  StoreChanges();
  if (dbf_.ReadOnly()) throw TTableError("table is open read-only: " + Path());
  record_ = dbf_.BlankRecord();
  appending_ = true;
  changed_ = false;
  eof_ = false;
  bof_ = false;
}

uint32_t TCbTable::Append() {
  if (!appending_) throw TTableError("Append without AppendBlank on " + Path());
  // The lock is taken only when others may write and it is not already held; it is released on
  // every exit, including throws.
  const bool lock_here = !dbf_.SoleWriter() && !dbf_.AppendLocked();
  if (lock_here && !dbf_.LockAppend(lock_policy_)) throw TTableError("append lock refused on " + Path());
  try {
    const uint32_t recno = dbf_.Append(record_.data());
    appending_ = false;
    changed_ = false;
    stored_ = record_;
    recno_ = recno;
    cursor_ = {};
    // The record is already in the file, so an index failure here rebuilds the index rather than
    // undoing the append.
    if (cdx_.IsOpen()) {
      try {
        for (size_t i = 0; i < cdx_.TagCount(); ++i) {
          TCdxTag& tag = cdx_.Tag(i);
          cdx_.Insert(tag, tag.Expression().Evaluate(record_.data()), recno);
        }
      } catch (const TTableError& e) {
        RepairIndex(e.what());
      }
    }
  } catch (...) {
    if (lock_here) dbf_.UnlockAppend();
    throw;
  }
  if (lock_here) dbf_.UnlockAppend();
  return recno_;
}

void TCbTable::Update() {
  if (appending_) {
    Append();
    return;
  }
  if (!changed_) return;
  if (eof_ || recno_ == 0) throw TTableError("no current record to store in " + Path());
  struct Move {
    TCdxTag* tag;
    std::string from, to;
  };
  // The key moves are worked out before the write, from the stored copy against the edited one;
  // unchanged keys need no index work.
  std::vector<Move> moves;
  if (cdx_.IsOpen())
    for (size_t i = 0; i < cdx_.TagCount(); ++i) {
      TCdxTag& tag = cdx_.Tag(i);
      std::string from = tag.Expression().Evaluate(stored_.data());
      std::string to = tag.Expression().Evaluate(record_.data());
      if (from != to) moves.push_back({&tag, std::move(from), std::move(to)});
    }
  dbf_.Write(recno_, record_.data());
  stored_ = record_;
  changed_ = false;
  if (moves.empty()) return;
  cursor_ = {};
  // Key changes happen under the append lock, as appends do, so that other
  // openers checking the index see it at rest.
  const bool lock_here = !dbf_.SoleWriter() && !dbf_.AppendLocked();
  if (lock_here && !dbf_.LockAppend(lock_policy_)) {
    // Without the lock the record is stored but its keys are not moved, so the index is rebuilt
    // instead.
    RepairIndex("append lock refused for an index change");
    return;
  }
  try {
    bool in_step = true;
    for (const Move& m : moves) {
      // A missing old entry does not stop the rest of the moves; it only makes a rebuild follow
      // once every new key is in.
      in_step = cdx_.Remove(*m.tag, m.from, recno_) && in_step;
      cdx_.Insert(*m.tag, m.to, recno_);
    }
    if (!in_step) RepairIndex("an index entry was missing");
  } catch (const TTableError& e) {
    try {
      RepairIndex(e.what());
    } catch (...) {
      if (lock_here) dbf_.UnlockAppend();
      throw;
    }
  }
  if (lock_here) dbf_.UnlockAppend();
}

void TCbTable::WriteInPlace(uint32_t recno, const TCbField& first, std::span<const uint8_t> bytes) {
  const uint32_t offset = first.Offset();
  const uint32_t length = static_cast<uint32_t>(bytes.size());
  // The bytes bypass index upkeep, so a range that any tag's key reads is refused.
  if (cdx_.IsOpen())
    for (size_t i = 0; i < cdx_.TagCount(); ++i)
      if (cdx_.Tag(i).Expression().Uses(offset, length))
        throw TTableError("WriteInPlace over a key of tag " + cdx_.Tag(i).Name() + " in " + Path());
  StoreChanges();
  dbf_.WriteBytes(recno, offset, bytes.data(), bytes.size());
  // The current record stays what the file holds.
  if (recno == recno_ && !eof_ && !appending_ && stored_.size() >= offset + length) {
    std::copy(bytes.begin(), bytes.end(), stored_.begin() + offset);
    std::copy(bytes.begin(), bytes.end(), record_.begin() + offset);
  }
}

// The record is stored but its index entries could not be brought up to
// date: build the index anew from the table, or report both failures.
void TCbTable::RepairIndex(const std::string& cause) {
  // The out-of-step mark is set before the rebuild, so the index is marked even when the rebuild
  // fails and this throws with both causes.
  cdx_.MarkOutOfStep();  // should the rebuild fail too, the next open does it
  const std::string selected = selected_ ? selected_->Name() : "";
  selected_ = nullptr;
  cursor_ = {};
  std::string error;
  if (!cdx_.Rebuild(&error)) throw TTableError(cause + "; rebuilding the index failed: " + error);
  if (!selected.empty()) selected_ = cdx_.FindTag(selected);
}

// ---------------------------------------------------------------- engine

namespace {
std::unique_ptr<TCbData>& EngineInstance() {
  static std::unique_ptr<TCbData> engine;
  return engine;
}
}  // namespace

TCbData::TCbData() = default;
TCbData::~TCbData() = default;

// Tables opened while the engine exists take this policy in Open.
void TCbData::Configure() { lock_policy_ = TLockPolicy{100, 10}; }

TCbData* TCbData::Instance() { return EngineInstance().get(); }

// A dot inside a directory name is ignored: "a.b/file" becomes "a.b/file.cdx" and "x.dbf" becomes
// "x.cdx".
std::string WithExtension(const std::string& path, const std::string& extension) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + extension;
  return path.substr(0, dot) + extension;
}

// ---------------------------------------------------------------- table base

TTableBase::TTableBase() = default;

TTableBase::~TTableBase() { CloseTable(); }

// Runs once; if construction throws, no engine is set and tables keep their own lock policy.
void TTableBase::InitEngine() {
  if (EngineInstance()) return;
  try {
    auto engine = std::make_unique<TCbData>();
    engine->Configure();
    EngineInstance() = std::move(engine);
  } catch (...) {
  }
}

void TTableBase::LogError(const std::string& what) {
  if (log_) log_->AddStamped(what);
}

// Opens the dbf if it exists, else creates it from fields. The index is opened only when the dbf
// was not just created and the cdx exists; otherwise it is built. Failures show or log the reason
// and return -1.
int TTableBase::OpenTable(const std::string& name, const std::vector<TFieldDef>& fields,
                          const std::vector<TTagDef>& tags) {
  try {
    CloseTable();
    table_name_ = name;
    file_name_ = directory_ + name + ".dbf";
    const std::string dbf_path = MapPath(file_name_);
    const std::string cdx_path = MapPath(IndexFileName());
    const TAccessMode mode = AccessModeFromInt(access_mode_);
    auto open_dbf = [&](std::string* why) { return TCbTable::Open(dbf_path, mode, read_only_, why); };

    std::string why;
    bool created = false;
    if (::access(dbf_path.c_str(), F_OK) == 0) {
      data_ = open_dbf(&why);
    } else if (TCbTable::CreateFile(dbf_path, fields, &why)) {
      created = true;
      data_ = open_dbf(&why);
    }
    if (!data_) {
      ShowOperator("Error in Opening File " + dbf_path);
      LogError(why);
      return -1;
    }
    if (const std::string note = data_->TruncationNote(); !note.empty()) LogError(name + ": " + note);
    open_ = true;
    // Without an index the table is ready once the dbf is open.
    if (!use_index_) return 0;

    bool index_ok;
    if (!created && ::access(cdx_path.c_str(), F_OK) == 0) {
      index_ok = data_->OpenIndex(cdx_path, &tags, &why);
    } else {
      index_ok = data_->CreateIndex(cdx_path, tags, &why);
      created = true;
    }
    if (!index_ok) {
      LogError(why);
      CloseTable();
      return -1;
    }
    if (!data_->IndexRebuildReason().empty())
      LogError("Index rebuilt: " + data_->IndexRebuildReason());
    if (created) {  // always run on freshly opened files
      data_.reset();
      data_ = open_dbf(&why);
      if (!data_ || !data_->OpenIndex(cdx_path, &tags, &why)) {
        LogError(why);
        CloseTable();
        return -1;
      }
    }
    return 0;
  } catch (const std::exception& e) {
    LogError(e.what());
    CloseTable();
    return -1;
  }
}

// Errors on close are swallowed, so the table is always released.
void TTableBase::CloseTable() {
  if (!open_ || !data_) return;
  open_ = false;
  try {
    data_->Close();
  } catch (...) {
  }
  data_.reset();
}

int TTableBase::RecordCount() {
  if (!open_ || !data_) return 0;
  try {
    return static_cast<int>(data_->RecordCount());
  } catch (const TTableError& e) {
    LogError(e.what());
    return 0;
  }
}

// The table is closed first, so its index is not open while the file is removed.
bool TTableBase::DeleteIndexFile() {
  CloseTable();
  return ::unlink(MapPath(IndexFileName()).c_str()) == 0;
}

bool TTableBase::Reindex() {
  if (!data_) return false;
  std::string why;
  if (!data_->Reindex(&why)) {
    LogError(why);
    return false;
  }
  data_->UnlockAll();
  return true;
}

// ---------------------------------------------------------------- data module

TDataModuleCodeBase::TDataModuleCodeBase() : lock_policy_{5, 1000} {}

// Refuses when the cdx already exists. Otherwise it creates the dbf, opens it exclusively to build
// the index, and closes it when the table pointer goes out of scope.
bool TDataModuleCodeBase::CreateTable(const std::string& path, const std::vector<TFieldDef>& fields,
                                      const std::vector<TTagDef>& tags, std::string* error) {
  const std::string cdx = WithExtension(path, ".cdx");
  if (::access(cdx.c_str(), F_OK) == 0) {
    if (error) *error = "file exists: " + cdx;
    return false;
  }
  if (!TCbTable::CreateFile(path, fields, error)) return false;
  auto table = TCbTable::Open(path, TAccessMode::Exclusive, false, error);
  return table && table->CreateIndex(cdx, tags, error);
}

// Opens for writing with the module's lock policy; an index is opened only when its cdx exists,
// and its failure gives null.
std::unique_ptr<TCbTable> TDataModuleCodeBase::OpenTable(const std::string& path, TAccessMode mode,
                                                         std::string* error, const std::vector<TTagDef>* tags) {
  auto table = TCbTable::Open(path, mode, false, error);
  if (!table) return nullptr;
  table->SetLockPolicy(lock_policy_);
  const std::string cdx = WithExtension(path, ".cdx");
  if (::access(cdx.c_str(), F_OK) == 0 && !table->OpenIndex(cdx, tags, error)) return nullptr;
  return table;
}
