// Opens mutated table files: the input is a 4-byte little-endian length,
// that many bytes of .dbf, and the rest as its .cdx. The table is opened,
// its index checked (and rebuilt when damaged), every tag walked and
// sought, and a record appended and changed. Nothing may crash or read
// outside the files.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "xbase/CBDatabase.h"

namespace {

char g_dir[] = "/tmp/fuzz-table-XXXXXX";  // plain storage: still there when exit handlers run

const std::string& Dir() {
  static const std::string dir = [] {
    if (!mkdtemp(g_dir)) std::abort();
    std::atexit([] { std::filesystem::remove_all(g_dir); });
    return std::string(g_dir);
  }();
  return dir;
}

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

void Exercise(TCbTable& t) {
  for (size_t i = 0; i < t.FieldCount(); ++i) {
    TCbField& f = t.FieldAt(i);
    (void)f.Str();
    (void)f.AsDouble();
    (void)f.AsCurrency();
    (void)f.AsDateTime();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint32_t declared = static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8) |
                            (static_cast<uint32_t>(data[2]) << 16) | (static_cast<uint32_t>(data[3]) << 24);
  const size_t dbf_size = std::min<size_t>(size - 4, declared);
  const std::string dbf = Dir() + "/T.dbf", cdx = Dir() + "/T.cdx";
  WriteFile(dbf, data + 4, dbf_size);
  WriteFile(cdx, data + 4 + dbf_size, size - 4 - dbf_size);

  std::string error;
  auto t = TCbTable::Open(dbf, TAccessMode::Exclusive, false, &error);
  if (!t) return 0;
  t->SetLockPolicy({1, 0});
  try {
    for (int steps = 0; steps < 200 && t->Skip(1); ++steps) Exercise(*t);
    const std::vector<TTagDef> hint = {{"FIRST", t->FieldAt(0).Name()}};
    if (t->OpenIndex(cdx, &hint, &error)) {
      for (size_t i = 0; i < t->TagCount(); ++i) {
        const std::string name = t->TagAt(i).Name();
        if (!t->SelectTag(name)) continue;
        for (int steps = 0; steps < 300 && (steps ? t->Skip(1) : t->Top()); ++steps) Exercise(*t);
        for (int steps = 0; steps < 50 && (steps ? t->Skip(-1) : t->Bottom()); ++steps) Exercise(*t);
        const std::string key(reinterpret_cast<const char*>(data), std::min<size_t>(size, 12));
        t->Seek(key, true);
        t->Seek(key);
        if (t->SelectedTag()->KeyType() != TKeyType::Character) t->SeekNumber(static_cast<int8_t>(data[0]));
      }
    }
    t->AppendBlank();
    t->FieldAt(0).Assign("fuzz");
    t->Append();
    if (t->Go(1)) {
      t->FieldAt(0).Assign("changed");
      t->Update();
    }
  } catch (const TTableError&) {
    // A clear failure is fine; a crash is not.
  }
  t.reset();
  return 0;
}
