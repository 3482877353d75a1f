#pragma once
// Data directories. The system names its directories as backslash-rooted
// paths ("\zelvane\tickora\"); they all live below one data root. Letter
// case is not significant: each level resolves to an existing entry that
// matches without case, new entries are made with the case given.
#include <cstddef>
#include <string>

// The data root (default "./var"); set once at start-up.
void SetDataRoot(const std::string& root);
const std::string& DataRoot();

// Maps a system path to a real one: "\a\B\c.txt" -> "<root>/a/b/c.txt" using
// the existing entries' case. Paths beginning with "/" are used as they are;
// other relative paths stay relative to the current directory.
std::string MapPath(const std::string& system_path);

// True for a backslash-rooted path with no ".." level: one that cannot leave
// the data root. What the operator types as a file name must pass this.
bool StaysUnderDataRoot(const std::string& system_path);

// Makes every level of the directory path that is followed by a backslash;
// stops silently at the first level that cannot be made.
void CheckOrMakeFullPath(const std::string& system_path);

// Where the system keeps the files it would keep beside its executable (the
// .ini server lists and the like): the data root, without a trailing slash.
std::string ExecutableDirectory();
// The running program itself, for restarts.
std::string ExecutablePath();

bool FileExists(const std::string& system_path);
bool DirectoryExists(const std::string& system_path);

// An operator's path to a file below the data root ("\zelvane\rawdata\x.raw",
// "zelvane/rawdata/x.raw" or "/zelvane/..." all start at the root). A ".."
// level, or a link that leads out of the root, is refused with the reason.
bool MapPathUnderRoot(const std::string& operator_path, std::string& real, std::string* error = nullptr);

// A path from the command line as the system names it: an absolute path
// inside the data root becomes backslash-rooted, a relative one stays as it
// is (it starts at the root); false, with the reason in out, for one outside.
bool SystemPathOf(const std::string& path, std::string& out);

// The data root's filesystem: bytes free to the server and its size; false
// when it cannot be read.
struct DiskSpace {
  double free_bytes = 0;
  double size_bytes = 0;
};
bool DataRootSpace(DiskSpace& space);

// Writes the bytes as the whole file: into a temporary file beside it, then
// renamed over the name, so a crash never leaves half a file behind.
bool WriteFileWhole(const std::string& path, const void* data, size_t length, std::string* error = nullptr);
