#pragma once
// Running the independent table readers (dbf_dump, index_dump, pgdbf) and
// matching the way they print.
#include <string>
#include <vector>

// Runs a program and returns what it wrote to stdout; a failed run is a
// test failure.
std::string RunProgram(const std::vector<std::string>& argv);
// Whether every program is on the PATH.
bool ProgramsPresent(const std::vector<std::string>& names);

std::string RStrip(std::string s, const char* chars);
// A number as the readers print it ("%.15g").
std::string Num(double v);
