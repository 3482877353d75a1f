#pragma once
// A component's log view: a short list of timestamped lines.
#include <cstdint>
#include <deque>
#include <string>

class TFrameMemo {
 public:
  static constexpr size_t kClearAbove = 50;

  explicit TFrameMemo(std::string name = "Log") : name_(std::move(name)) {}

  void Add(const std::string& text);
  // A view that scrolls: keeps the newest n lines instead of emptying itself.
  void SetMaxLines(size_t n) { max_lines_ = n; }
  // "hh:nn:ss:zzz | " and the text, stamped with the clock's time.
  void AddStamped(const std::string& text);
  void Clear();
  // Writes every line to the file; false (with the reason) when it cannot.
  bool Save(const std::string& path, std::string* error = nullptr) const;

  const std::string& Name() const { return name_; }
  const std::deque<std::string>& Lines() const { return lines_; }
  // Lines ever added; the console sends what lies beyond the count it has shown.
  uint64_t Added() const { return added_; }
  uint64_t Clears() const { return clears_; }

 private:
  std::string name_;
  std::deque<std::string> lines_;
  uint64_t added_ = 0;
  uint64_t clears_ = 0;
  size_t max_lines_ = 0;
};
