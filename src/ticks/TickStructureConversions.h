#pragma once
// Tick files (.t2): the plain sequence of 24-byte records, no header, no
// trailer; a trailing partial record is not a record.
#include <string>
#include <vector>

#include "ticks/RealTimeStructures.h"

// The whole file into bytes; false (with the reason) when it cannot be read.
// A missing file is an empty one when missing_is_empty is set.
bool ReadTickFile(const std::string& path, std::string& bytes, std::string* error = nullptr,
                  bool missing_is_empty = true);
// The records of a tick file's bytes, in file order.
std::vector<Tick2> TickRecords(const std::string& bytes);
// Appends the records at the end of the file, creating it.
bool AppendTickFile(const std::string& path, const std::vector<Tick2>& ticks, std::string* error = nullptr);
