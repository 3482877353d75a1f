#pragma once
// A dated file that a component writes what it receives or produces into,
// optionally with a 16-byte record header before every block.
#include <cstdint>
#include <string>

#include "support/DateTime.h"

class Component;

#pragma pack(push, 1)
struct TDumpRecordHeader {
  uint8_t magic[4];  // "BBSW"
  double time;       // date-time of the write
  char open;         // '('
  uint16_t length;   // low 16 bits of the block length
  char close;        // ')'
};
#pragma pack(pop)
static_assert(sizeof(TDumpRecordHeader) == 16);

TDumpRecordHeader MakeDumpRecordHeader(TDateTime time, uint16_t length);

class TFrameDumpFile {
 public:
  TFrameDumpFile();
  ~TFrameDumpFile();
  TFrameDumpFile(const TFrameDumpFile&) = delete;
  TFrameDumpFile& operator=(const TFrameDumpFile&) = delete;

  // Settings, set by the owner.
  std::string directory = "\\pelmora\\logs\\";
  std::string file_name = "datadump.txt";
  std::string date_pattern = "yyyymmdd";
  bool write_headers = false;
  bool show_size = true;
  bool roll_over = false;
  bool save = true;  // "Save?"
  // The day's file is in use beyond this control (the tick file): "Reset" leaves it.
  bool keep_current = false;

  // Puts the control's switch, file name field, error field, size and
  // "Reset" command on the owner's surface, each name prefixed (a component
  // may hold several).
  void AttachTo(Component& owner, const std::string& prefix = "");

  std::string FileName(bool force);
  void Open(bool force);
  void Close();
  // False when the block could not be written whole (Error() says why);
  // the next write tries again.
  bool Write(const void* data, size_t length);
  void WriteLine(const std::string& text);
  // Empties the stream, then loads the whole file (when it exists) into it.
  void LoadInto(std::string& stream);
  // Closes and deletes the file; returns the note shown afterwards.
  std::string ResetFile();
  // Cuts the open file back to a whole number of units (the part of a block
  // a failed write left); false when the cut itself failed.
  bool CutToWholeUnits(size_t unit);

  bool IsOpen() const { return fd_ >= 0; }
  const std::string& FileNameField() const { return name_field_; }
  // The last write's error; empty once a write succeeds.
  const std::string& Error() const { return error_; }
  // Why the operator may not name this file (empty: may): only a file of
  // this dump's kind (its name's end) in its own folder.
  std::string NameFault(const std::string& name) const;
  // The operator may type another name while the file is closed.
  bool SetFileNameField(const std::string& name);
  // The file's size: taken from the file when it opens, then counted.
  int64_t ShownSize() const { return shown_size_; }
  const std::string& DatePart() const { return date_part_; }

 private:
  void ShowSize();
  void WriteAll(const void* data, size_t length);

  std::string date_part_;
  std::string name_field_;
  std::string error_;
  int fd_ = -1;
  int64_t shown_size_ = 0;
};
