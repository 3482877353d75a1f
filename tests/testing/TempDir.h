#pragma once
// A temporary directory removed with everything in it when the test ends.
#include <string>

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A temporary data root installed as the process's data root (and settings
// file) for the length of a test.
class TempDataRoot : public TempDir {
 public:
  TempDataRoot();
  ~TempDataRoot();
};

std::string ReadFileText(const std::string& path);
void WriteFileText(const std::string& path, const std::string& text);

// A full disk for the length of a test, for this process: a write that
// would take a file past bytes writes what fits, then fails (EFBIG), as
// writes do when space runs out.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(long long bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  unsigned long long old_soft_;
  void (*old_handler_)(int);
};
