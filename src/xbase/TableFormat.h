#pragma once
// The on-disk records of the Visual FoxPro table (.dbf) and compound index
// (.cdx) files, field by field in file order. Integers in .dbf headers and
// .cdx headers are little-endian; record numbers and child pointers inside
// interior index nodes are big-endian.
#include <cstdint>

#include "xbase/TableBytes.h"

#pragma pack(push, 1)

// First 32 bytes of a .dbf.
struct TDbfHeader {
  uint8_t version;          // 0x30: Visual FoxPro
  uint8_t updated_yy;       // last update, year - 1900
  uint8_t updated_mm;
  uint8_t updated_dd;
  uint32_t record_count;
  uint16_t header_length;   // position of the first record
  uint16_t record_length;   // including the deletion flag
  uint8_t reserved1[16];
  uint8_t table_flags;      // 0x01: has a structural .cdx
  uint8_t code_page;        // 0x03: Windows-1252
  uint8_t reserved2[2];
};
static_assert(sizeof(TDbfHeader) == 32);

// One field descriptor, following the header; the list ends with 0x0D.
struct TDbfFieldDescriptor {
  char name[11];            // NUL padded
  char type;
  uint32_t displacement;    // offset of the field in the record
  uint8_t length;
  uint8_t decimals;
  uint8_t flags;            // 0x04: binary (no code-page translation)
  uint32_t autoinc_next;
  uint8_t autoinc_step;
  uint8_t reserved[8];
};
static_assert(sizeof(TDbfFieldDescriptor) == 32);

// Header of one index inside a .cdx (the tag directory at offset 0, or a
// tag); followed by a 512-byte pool holding the key and FOR expressions.
struct TCdxHeader {
  int32_t root;             // offset of the root node
  int32_t free_list;        // -1: none
  uint32_t version;         // bumped by every writer
  uint16_t key_length;
  uint8_t options;          // 0x01 unique, 0x08 FOR clause, 0x20 compact, 0x40 compound
  uint8_t signature;
  uint32_t engine_bytes;    // left as found: other engines keep header and page lengths here
                            // (and a signature in the 4 bytes after); 0 in ours
  uint8_t reserved[482];
  uint16_t descending;      // 1: descending
  uint16_t total_expr_length;
  uint16_t for_expr_length;
  uint16_t reserved2;
  uint16_t key_expr_length;
};
static_assert(sizeof(TCdxHeader) == 512);

// Common start of every index node (512 bytes).
struct TCdxNodeHeader {
  uint16_t attributes;      // 0x01 root, 0x02 leaf
  uint16_t key_count;
  int32_t left;             // sibling on the same level, -1: none
  int32_t right;
};
static_assert(sizeof(TCdxNodeHeader) == 12);

// Leaf node header: entries of (record number, duplicate count, trailing
// count) packed into info_bytes each follow it; key texts fill the node
// from its end backwards.
struct TCdxLeafHeader {
  TCdxNodeHeader node;
  uint16_t free_space;
  uint32_t recno_mask;
  uint8_t dup_mask;
  uint8_t trail_mask;
  uint8_t recno_bits;
  uint8_t dup_bits;
  uint8_t trail_bits;
  uint8_t info_bytes;
};
static_assert(sizeof(TCdxLeafHeader) == 24);

#pragma pack(pop)

constexpr uint32_t kCdxPageSize = 512;
constexpr uint32_t kCdxHeaderSize = 1024;  // header + expression pool
// The being-written mark an earlier version of ours kept in engine_bytes.
constexpr uint32_t kCdxWriting = 0x544B5752;
constexpr uint8_t kDbfBinaryFlag = 0x04;
constexpr int kCdxMaxKeyLength = 240;

TDbfHeader DecodeDbfHeader(const TFileBytesReader& in);
void EncodeDbfHeader(const TDbfHeader& h, TFileBytesWriter& out);
TDbfFieldDescriptor DecodeFieldDescriptor(const TFileBytesReader& in, size_t off);
void EncodeFieldDescriptor(const TDbfFieldDescriptor& f, TFileBytesWriter& out, size_t off);
TCdxHeader DecodeCdxHeader(const TFileBytesReader& in);
void EncodeCdxHeader(const TCdxHeader& h, TFileBytesWriter& out);
TCdxNodeHeader DecodeNodeHeader(const TFileBytesReader& in);
void EncodeNodeHeader(const TCdxNodeHeader& h, TFileBytesWriter& out);
TCdxLeafHeader DecodeLeafHeader(const TFileBytesReader& in);
void EncodeLeafHeader(const TCdxLeafHeader& h, TFileBytesWriter& out);
