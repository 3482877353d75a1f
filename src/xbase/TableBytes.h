#pragma once
// The table engine's errors, and byte access for the table files through the
// one bounds-checked byte module: an offset or length taken from a file never
// reaches outside the buffer, it raises TTableFormatError instead.
#include <stdexcept>
#include <string>

#include "support/ByteReader.h"

// A table operation that failed: an I/O error, a lock, a bad argument.
class TTableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A table or index file whose bytes do not make sense.
class TTableFormatError : public TTableError {
 public:
  using TTableError::TTableError;
};

using TFileBytesReader = TByteView<TTableFormatError>;
using TFileBytesWriter = TByteWriter<TTableFormatError>;
