#include "support/FrameMemo.h"

#include <fstream>

#include "support/Clock.h"

void TFrameMemo::Add(const std::string& text) {
  // The view is emptied rather than scrolled: it never holds more than 51 lines.
  if (max_lines_ == 0 && lines_.size() > kClearAbove) Clear();
  lines_.push_back(text);
  ++added_;
  if (max_lines_ > 0 && lines_.size() > max_lines_) {
    while (lines_.size() > max_lines_) lines_.pop_front();
    ++clears_;  // the console resends a view whose head moved
  }
}

void TFrameMemo::AddStamped(const std::string& text) {
  Add(FormatDateTime("hh:nn:ss:zzz | ", Now()) + text);
}

void TFrameMemo::Clear() {
  lines_.clear();
  ++clears_;
}

bool TFrameMemo::Save(const std::string& path, std::string* error) const {
  std::ofstream out(path, std::ios::trunc);
  if (!out) {
    if (error) *error = "cannot write " + path;
    return false;
  }
  for (const auto& line : lines_) out << line << "\r\n";
  out.flush();
  if (!out) {
    if (error) *error = "write failed: " + path;
    return false;
  }
  return true;
}
