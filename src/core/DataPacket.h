#pragma once
// A reply being put together: a body, an end marker byte appended when it is
// finished, and with coding 'L' the body compressed when that pays.
#include <string>

#include "protocol/Bytes.h"
#include "support/DateTime.h"

class TDataPacket {
 public:
  static constexpr size_t kCompressAbove = 128;

  // Empties the body and the text, clears the flags, end marker 'M'.
  void Reset();
  // Runs once: marker 'P' empties the body, 'S' puts the text in its place;
  // the marker is appended; coding 'L' compresses a body longer than 128
  // bytes when the result is shorter.
  void Finish();

  char coding = 'C';
  bool compressed = false;
  char end_marker = 'M';
  bool finished = false;
  TDateTime finish_time = 0;
  std::string text_body;  // the body of marker 'S'
  Bytes body;
};
