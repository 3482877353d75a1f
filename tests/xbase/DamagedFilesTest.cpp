// Index and table files the engine did not write itself: another tool's
// layout of a sound index, and damaged files. A sound foreign index is used
// as it is; a damaged index is rebuilt; a damaged table fails to open or is
// read within its bounds. Nothing crashes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>

#include "xbase/CBDatabase.h"
#include "xbase/TableFormat.h"
#include "testing/TempDir.h"

namespace {

std::string ReadAll(const std::string& path) { return ReadFileText(path); }
void WriteAll(const std::string& path, const std::string& bytes) { WriteFileText(path, bytes); }

void PutLE(std::string& f, size_t at, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) f[at + i] = static_cast<char>(v >> (8 * i));
}
void PutBE32(std::string& f, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) f[at + i] = static_cast<char>(v >> (24 - 8 * i));
}
uint32_t GetLE32(const std::string& f, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(f[at + i])) << (8 * i);
  return v;
}

// Index nodes as the compact index documentation lays them out, packed
// here with 4 info bytes (16 bits record number, 8 duplicate, 8 trailing):
// a packing other than the engine's own.
std::string ForeignLeaf(const std::vector<std::pair<std::string, uint32_t>>& entries, int attr, int32_t left,
                        int32_t right, char pad = ' ') {
  std::string page(512, '\0');
  PutLE(page, 0, static_cast<uint64_t>(attr), 2);
  PutLE(page, 2, entries.size(), 2);
  PutLE(page, 4, static_cast<uint32_t>(left), 4);
  PutLE(page, 8, static_cast<uint32_t>(right), 4);
  PutLE(page, 14, 0xFFFF, 4);
  page[18] = static_cast<char>(0xFF);
  page[19] = static_cast<char>(0xFF);
  page[20] = 16;
  page[21] = 8;
  page[22] = 8;
  page[23] = 4;
  size_t key_end = 512;
  std::string prev;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& k = entries[i].first;
    size_t trail = 0;
    while (trail < k.size() && k[k.size() - 1 - trail] == pad) ++trail;
    size_t dup = 0;
    while (i && dup < k.size() - trail && k[dup] == prev[dup]) ++dup;
    const std::string stored = k.substr(dup, k.size() - dup - trail);
    key_end -= stored.size();
    page.replace(key_end, stored.size(), stored);
    PutLE(page, 24 + 4 * i, entries[i].second | (dup << 16) | (trail << 24), 4);
    prev = k;
  }
  PutLE(page, 12, key_end - 24 - 4 * entries.size(), 2);
  return page;
}

std::string ForeignHeader(uint32_t root, int key_len, int options, const std::string& expr) {
  std::string h(1024, '\0');
  PutLE(h, 0, root, 4);
  PutLE(h, 4, 0xFFFFFFFF, 4);
  PutLE(h, 12, static_cast<uint64_t>(key_len), 2);
  h[14] = static_cast<char>(options);
  h[15] = 1;
  PutLE(h, 510, expr.size() + 1, 2);
  h.replace(512, expr.size(), expr);
  return h;
}

// One tag's tree as another tool lays it out: three leaves (an equal share
// of the entries each, in key order) from first_page on, then their interior
// root.
std::string ForeignTree(std::vector<std::pair<std::string, uint32_t>> entries, uint32_t first_page, char pad) {
  std::sort(entries.begin(), entries.end());
  const size_t L = entries[0].first.size(), per_leaf = entries.size() / 3;
  std::string pages, root(512, '\0');
  PutLE(root, 0, 1, 2);
  PutLE(root, 2, 3, 2);
  PutLE(root, 4, 0xFFFFFFFF, 4);
  PutLE(root, 8, 0xFFFFFFFF, 4);
  for (size_t leaf = 0; leaf < 3; ++leaf) {
    const auto from = entries.begin() + static_cast<ptrdiff_t>(leaf * per_leaf);
    const std::vector<std::pair<std::string, uint32_t>> part(from, from + static_cast<ptrdiff_t>(per_leaf));
    pages += ForeignLeaf(part, 2, leaf ? static_cast<int32_t>(first_page + (leaf - 1) * 512) : -1,
                         leaf < 2 ? static_cast<int32_t>(first_page + (leaf + 1) * 512) : -1, pad);
    root.replace(12 + leaf * (L + 8), L, part.back().first);
    PutBE32(root, 12 + leaf * (L + 8) + L, part.back().second);
    PutBE32(root, 12 + leaf * (L + 8) + L + 4, first_page + static_cast<uint32_t>(leaf) * 512);
  }
  return pages + root;
}

const std::vector<TFieldDef> kFields = {{"NAME", 'C', 10}, {"QTY", 'I', 4}};

std::string Name(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "K%04d", i);
  return buf;
}

// A table whose records hold names in a scrambled order.
std::vector<std::string> MakeRecords(const std::string& dbf, int n) {
  std::string error;
  EXPECT_TRUE(TCbTable::CreateFile(dbf, kFields, &error)) << error;
  auto t = TCbTable::Open(dbf, TAccessMode::Exclusive, false, &error);
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) {
    names.push_back(Name((i * 37) % n));
    t->AppendBlank();
    t->Field("NAME")->Assign(names.back());
    t->Field("QTY")->AssignInt(i);
    t->Append();
  }
  return names;
}

// Names in the order the tag walks them.
std::vector<std::string> Walk(TCbTable& t, const char* tag) {
  EXPECT_TRUE(t.SelectTag(tag));
  std::vector<std::string> out;
  for (bool ok = t.Top(); ok; ok = t.Skip(1)) out.push_back(t.Field("NAME")->Trimmed());
  return out;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

class DamagedFiles : public ::testing::Test {
 protected:
  TempDir dir;
  std::string dbf = dir / "T.dbf";
  std::string cdx = dir / "T.cdx";
};

TEST_F(DamagedFiles, ForeignLayoutIndexIsUsedAsItIs) {
  const int n = 150;
  const std::vector<std::string> names = MakeRecords(dbf, n);
  std::vector<std::pair<std::string, uint32_t>> entries;
  for (int i = 0; i < n; ++i) entries.emplace_back(names[i] + std::string(5, ' '), i + 1);
  // Header, directory leaf, tag header, three leaves, interior root: the
  // order another tool writes them in.
  const uint32_t tag_at = 1536, leaf_at = 2560, root_at = leaf_at + 3 * 512;
  std::string file = ForeignHeader(1024, 10, 0xE0, "");
  file += ForeignLeaf({{"BYNAME    ", tag_at}}, 3, -1, -1);
  file += ForeignHeader(root_at, 10, 0x60, "NAME");
  file += ForeignTree(entries, leaf_at, ' ');
  WriteAll(cdx, file);

  std::string error;
  auto t = TCbTable::Open(dbf, TAccessMode::Exclusive, false, &error);
  ASSERT_TRUE(t && t->OpenIndex(cdx, nullptr, &error)) << error;
  EXPECT_EQ(t->IndexRebuildReason(), "");
  EXPECT_EQ(Walk(*t, "BYNAME"), Sorted(names));
  EXPECT_EQ(t->Seek("K0077"), TSeekResult::Found);
  EXPECT_EQ(t->Field("QTY")->AsInt(), 77 * 73 % n);  // 37 * 73 = 1 (mod 150)
  // Changing it keeps it sound: our own nodes join the foreign ones.
  std::vector<std::string> all = names;
  for (int i = n; i < n + 300; ++i) {
    t->AppendBlank();
    t->Field("NAME")->Assign(Name(i));
    t->Append();
    all.push_back(Name(i));
  }
  t.reset();
  t = TCbTable::Open(dbf, TAccessMode::Exclusive, false, &error);
  ASSERT_TRUE(t && t->OpenIndex(cdx, nullptr, &error)) << error;
  EXPECT_EQ(t->IndexRebuildReason(), "");
  EXPECT_EQ(Walk(*t, "BYNAME"), Sorted(all));
}

TEST_F(DamagedFiles, DamagedIndexIsRebuiltOnOpen) {
  const int n = 2000;
  const std::vector<std::string> names = MakeRecords(dbf, n);
  const std::vector<TTagDef> tags = {{"BYNAME", "NAME"}, {"BYQTY", "QTY"}};
  {
    std::string error;
    auto t = TCbTable::Open(dbf, TAccessMode::Exclusive, false, &error);
    ASSERT_TRUE(t->CreateIndex(cdx, tags, &error)) << error;
  }
  const std::string good = ReadAll(cdx);
  // Our layout: directory header, then the first tag's header at 1024.
  const uint32_t root = GetLE32(good, 1024);
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
  } cases[] = {
      {"empty file", [](std::string& f) { f.clear(); }},
      {"shorter than a header", [](std::string& f) { f.resize(1000); }},
      {"cut in the middle", [](std::string& f) { f.resize(f.size() / 1024 * 512); }},
      {"tag root past the end", [](std::string& f) { PutLE(f, 1024, 0x7FFFFE00, 4); }},
      {"tag root not on a node", [](std::string& f) { PutLE(f, 1024, 2049, 4); }},
      {"tag root on a header", [](std::string& f) { PutLE(f, 1024, 0, 4); }},
      {"directory root past the end", [](std::string& f) { PutLE(f, 0, 0x10000000, 4); }},
      {"leaf key count too large", [](std::string& f) { PutLE(f, 2048 + 2, 0xFFFF, 2); }},
      {"leaf entry size 0", [](std::string& f) { f[2048 + 23] = 0; }},
      {"leaf bits too many", [](std::string& f) { f[2048 + 20] = 60; }},
      {"leaf links to itself", [](std::string& f) { PutLE(f, 2048 + 8, 2048, 4); }},
      {"interior child loops to the root",
       [root](std::string& f) { PutBE32(f, root + 12 + 10 + 4, root); }},
      {"key expression unknown", [](std::string& f) { f.replace(1024 + 512, 4, "NAMX"); }},
      {"key length wrong", [](std::string& f) { PutLE(f, 1024 + 12, 9, 2); }},
      {"left by a killed writer of an earlier version", [](std::string& f) { PutLE(f, 16, kCdxWriting, 4); }},
      {"tag with a filter", [](std::string& f) { f[1024 + 14] |= 0x08; }},
      {"tag marked unique", [](std::string& f) { f[1024 + 14] |= 0x01; }},
      // The first key of the first leaf, "K0000", becomes "K000/": still in
      // order, but no longer the key of its record.
      {"a key byte changed", [](std::string& f) { f[2048 + 511] = '/'; }},
      {"garbage", [](std::string& f) {
         std::mt19937 rng(3);
         for (char& c : f) c = static_cast<char>(rng());
       }},
  };
  for (const Case& c : cases) {
    std::string bytes = good;
    c.damage(bytes);
    WriteAll(cdx, bytes);
    std::string error;
    auto t = TCbTable::Open(dbf, TAccessMode::Exclusive, false, &error);
    ASSERT_TRUE(t) << error;
    ASSERT_TRUE(t->OpenIndex(cdx, &tags, &error)) << c.what << ": " << error;
    EXPECT_NE(t->IndexRebuildReason(), "") << c.what;
    EXPECT_EQ(Walk(*t, "BYNAME"), Sorted(names)) << c.what;
    ASSERT_TRUE(t->SelectTag("BYQTY"));
    EXPECT_EQ(t->SeekNumber(1234), TSeekResult::Found) << c.what;
  }
  // Left by a killed writer: the mark beside the index.
  {
    WriteAll(cdx, good);
    WriteAll(cdx + ".dirty", "");
    std::string error;
    auto t = TCbTable::Open(dbf, TAccessMode::Exclusive, false, &error);
    ASSERT_TRUE(t && t->OpenIndex(cdx, &tags, &error)) << error;
    EXPECT_NE(t->IndexRebuildReason(), "");
    EXPECT_FALSE(std::filesystem::exists(cdx + ".dirty"));
  }
  // Without the table's own tags, a tag with a filter cannot be kept nor
  // built anew: the open fails.
  {
    std::string bytes = good;
    bytes[1024 + 14] |= 0x08;
    WriteAll(cdx, bytes);
    std::string error;
    auto t = TCbTable::Open(dbf, TAccessMode::Exclusive, false, &error);
    ASSERT_TRUE(t) << error;
    EXPECT_FALSE(t->OpenIndex(cdx, nullptr, &error));
    EXPECT_NE(error.find("filter"), std::string::npos) << error;
  }
  // Read-only, a damaged index cannot be mended: the open fails instead.
  std::string bytes = good;
  PutLE(bytes, 1024, 0x7FFFFE00, 4);
  WriteAll(cdx, bytes);
  std::string error;
  auto t = TCbTable::Open(dbf, TAccessMode::Shared, true, &error);
  ASSERT_TRUE(t) << error;
  EXPECT_FALSE(t->OpenIndex(cdx, &tags, &error));
}

TEST_F(DamagedFiles, DamagedTableFailsToOpenOrStaysInBounds) {
  MakeRecords(dbf, 10);
  const std::string good = ReadAll(dbf);
  auto LE16 = [](const std::string& f, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(f[at]) | static_cast<uint8_t>(f[at + 1]) << 8);
  };
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    bool opens;
    uint32_t count;
    const char* note;
  } cases[] = {
      {"too short", [](std::string& f) { f.resize(20); }, false, 0, ""},
      {"header longer than the file", [](std::string& f) { PutLE(f, 8, 0xFFFF, 2); }, false, 0, ""},
      {"record length 0", [](std::string& f) { PutLE(f, 10, 0, 2); }, false, 0, ""},
      {"fields longer than the record", [](std::string& f) { PutLE(f, 10, 5, 2); }, false, 0, ""},
      {"integer field of width 3", [](std::string& f) { f[32 + 32 + 16] = 3; }, false, 0, ""},
      {"no fields", [](std::string& f) { f[32] = 0x0D; }, false, 0, ""},
      {"count beyond the file", [](std::string& f) { PutLE(f, 4, 1000000, 4); }, true, 10,
       "header says 1000000 records, file holds 10"},
      {"cut inside a record", [](std::string& f) { f.resize(f.size() - 20); }, true, 8,
       "header says 10 records, file holds 8"},
      {"header length inside the fields", [](std::string& f) { PutLE(f, 8, 40, 2); }, false, 0, ""},
      {"header length one more", [&](std::string& f) { PutLE(f, 8, LE16(good, 8) + 1, 2); }, false, 0, ""},
      {"record length one more", [&](std::string& f) { PutLE(f, 10, LE16(good, 10) + 1, 2); }, false, 0, ""},
      {"record length one less", [&](std::string& f) { PutLE(f, 10, LE16(good, 10) - 1, 2); }, false, 0, ""},
      {"random first 32 bytes",
       [](std::string& f) {
         std::mt19937 rng(32);
         for (size_t i = 0; i < 32; ++i) f[i] = static_cast<char>(rng());
       },
       false, 0, ""},
      {"emptied", [](std::string& f) { f.clear(); }, false, 0, ""},
      // An append writes its record before the count: a short count is the
      // damaged part, and the records the file holds are the table's.
      {"count 0", [](std::string& f) { PutLE(f, 4, 0, 4); }, true, 10, "header says 0 records, file holds 10"},
      {"count one short", [](std::string& f) { PutLE(f, 4, 9, 4); }, true, 10, "header says 9 records, file holds 10"},
      {"sound", [](std::string&) {}, true, 10, ""},
  };
  for (const Case& c : cases) {
    std::string bytes = good;
    c.damage(bytes);
    WriteAll(dbf, bytes);
    std::string error;
    auto t = TCbTable::Open(dbf, TAccessMode::Exclusive, false, &error);
    EXPECT_EQ(static_cast<bool>(t), c.opens) << c.what << ": " << error;
    if (!t) continue;
    EXPECT_EQ(t->RecordCount(), c.count) << c.what;
    EXPECT_EQ(t->TruncationNote(), c.note) << c.what;
    uint32_t seen = 0;
    for (bool ok = t->Top(); ok; ok = t->Skip(1)) ++seen;
    EXPECT_EQ(seen, c.count) << c.what;
    EXPECT_FALSE(t->Go(c.count + 1));
  }
}

// An index another engine of the family wrote: its integer tag keyed by
// 8-byte doubles, its descending tag ascending in the pages, and its own
// values in bytes 16-23 of every header. It is used as it is, and our writes
// leave those bytes as they were.
TEST_F(DamagedFiles, OtherEnginesIndexIsUsedAndItsHeaderBytesKept) {
  const int n = 120;
  std::vector<std::string> names(n);
  std::vector<int32_t> qtys(n);
  {
    std::string error;
    ASSERT_TRUE(TCbTable::CreateFile(dbf, kFields, &error)) << error;
    auto t = TCbTable::Open(dbf, TAccessMode::Exclusive, false, &error);
    for (int i = 0; i < n; ++i) {
      names[i] = Name((i * 53) % n);
      qtys[i] = ((i * 37) % n) * 10 - 300;
      t->AppendBlank();
      t->Field("NAME")->Assign(names[i]);
      t->Field("QTY")->AssignInt(qtys[i]);
      t->Append();
    }
  }
  const std::string other_bytes = std::string("\x00\x04\x00\x02", 4) + "FX01";
  auto header = [&](uint32_t root, int key_len, int options, const std::string& expr, bool descending) {
    std::string h = ForeignHeader(root, key_len, options, expr);
    h.replace(16, 8, other_bytes);
    if (descending) PutLE(h, 502, 1, 2);
    return h;
  };
  std::vector<std::pair<std::string, uint32_t>> qty_keys, name_keys;
  for (int i = 0; i < n; ++i) {
    qty_keys.emplace_back(DoubleKey(qtys[i]), i + 1);
    name_keys.emplace_back(names[i] + std::string(5, ' '), i + 1);
  }
  // Directory, its leaf, the two tag headers, then each tag's four pages.
  const uint32_t qty_at = 1536, name_at = 2560, qty_tree = 3584, name_tree = qty_tree + 4 * 512;
  std::string file = header(1024, 10, 0xE0, "", false);
  file += ForeignLeaf({{"BYQTY     ", qty_at}, {"NAMEDESC  ", name_at}}, 3, -1, -1);
  file += header(qty_tree + 3 * 512, 8, 0x60, "QTY", false);
  file += header(name_tree + 3 * 512, 10, 0x60, "NAME", true);
  file += ForeignTree(qty_keys, qty_tree, '\0');
  file += ForeignTree(name_keys, name_tree, ' ');
  WriteAll(cdx, file);
  const std::vector<TTagDef> tags = {{"BYQTY", "QTY"}, {"NAMEDESC", "NAME", "", false, true}};
  auto header_bytes = [&] {
    const std::string f = ReadAll(cdx);
    return f.substr(16, 8) + f.substr(qty_at + 16, 8) + f.substr(name_at + 16, 8);
  };
  const std::string kept = other_bytes + other_bytes + other_bytes;

  std::vector<int32_t> all_qtys = qtys;
  std::vector<std::string> all_names = names;
  for (int round = 0; round < 2; ++round) {
    std::string error;
    auto t = TCbTable::Open(dbf, TAccessMode::Exclusive, false, &error);
    ASSERT_TRUE(t && t->OpenIndex(cdx, &tags, &error)) << error;
    EXPECT_EQ(t->IndexRebuildReason(), "") << round;
    // Both tags walk in their order and seek.
    std::vector<std::string> desc = Sorted(all_names);
    std::reverse(desc.begin(), desc.end());
    EXPECT_EQ(Walk(*t, "NAMEDESC"), desc) << round;
    ASSERT_TRUE(t->SelectTag("BYQTY"));
    std::vector<int32_t> walked;
    for (bool ok = t->Top(); ok; ok = t->Skip(1)) walked.push_back(t->Field("QTY")->AsInt());
    std::vector<int32_t> ascending = all_qtys;
    std::sort(ascending.begin(), ascending.end());
    EXPECT_EQ(walked, ascending) << round;
    for (int32_t q : {-300, -10, 0, 870, 890}) {
      EXPECT_EQ(t->SeekNumber(q), TSeekResult::Found) << q;
      EXPECT_EQ(t->Field("QTY")->AsInt(), q);
    }
    EXPECT_EQ(t->SeekNumber(5), TSeekResult::After);
    EXPECT_EQ(t->Field("QTY")->AsInt(), 10);
    ASSERT_TRUE(t->SelectTag("NAMEDESC"));
    EXPECT_EQ(t->Seek("K0077"), TSeekResult::Found);
    EXPECT_EQ(t->Field("NAME")->Trimmed(), "K0077");
    if (round == 1) break;
    // Our writes: appends through splits of the foreign nodes, key changes.
    for (int i = 0; i < 300; ++i) {
      t->AppendBlank();
      t->Field("NAME")->Assign(Name(n + i));
      t->Field("QTY")->AssignInt(5000 - 7 * i);
      t->Append();
      all_names.push_back(Name(n + i));
      all_qtys.push_back(5000 - 7 * i);
    }
    ASSERT_TRUE(t->SelectTag("BYQTY"));
    ASSERT_EQ(t->SeekNumber(100), TSeekResult::Found);
    all_qtys[t->RecNo() - 1] = -301;
    t->Field("QTY")->AssignInt(-301);
    t->Update();
    EXPECT_TRUE(std::filesystem::exists(cdx + ".dirty"));
    EXPECT_EQ(header_bytes(), kept);
    t.reset();
    EXPECT_FALSE(std::filesystem::exists(cdx + ".dirty"));
    EXPECT_EQ(header_bytes(), kept);
  }
}
