/*
 * Converts the packed .dbf and .cdx header structs to and from their byte form through
 * bounds-checked views. Each decoder reads exactly the offsets its encoder writes, and together
 * they cover every byte of the struct, so a decode then an encode gives back the same bytes,
 * reserved areas included. A read past the end of a view raises TTableFormatError.
 */
#include "xbase/TableFormat.h"

#include <cstring>

// The struct is zeroed first, then filled field by field from little-endian bytes at fixed
// offsets.
TDbfHeader DecodeDbfHeader(const TFileBytesReader& in) {
  TDbfHeader h{};
  h.version = in.U8(0);
  h.updated_yy = in.U8(1);
  h.updated_mm = in.U8(2);
  h.updated_dd = in.U8(3);
  h.record_count = in.LE32(4);
  h.header_length = in.LE16(8);
  h.record_length = in.LE16(10);
  in.CopyTo(12, h.reserved1, 16);
  h.table_flags = in.U8(28);
  h.code_page = in.U8(29);
  in.CopyTo(30, h.reserved2, 2);
  return h;
}

void EncodeDbfHeader(const TDbfHeader& h, TFileBytesWriter& out) {
  out.U8(0, h.version);
  out.U8(1, h.updated_yy);
  out.U8(2, h.updated_mm);
  out.U8(3, h.updated_dd);
  out.LE32(4, h.record_count);
  out.LE16(8, h.header_length);
  out.LE16(10, h.record_length);
  out.Bytes(12, h.reserved1, 16);
  out.U8(28, h.table_flags);
  out.U8(29, h.code_page);
  out.Bytes(30, h.reserved2, 2);
}

// off is the descriptor's start in the buffer; descriptors follow the 32-byte header at 32 bytes
// each, so field i sits at 32 + 32 * i.
TDbfFieldDescriptor DecodeFieldDescriptor(const TFileBytesReader& in, size_t off) {
  TDbfFieldDescriptor f{};
  in.CopyTo(off, f.name, 11);
  f.type = static_cast<char>(in.U8(off + 11));
  f.displacement = in.LE32(off + 12);
  f.length = in.U8(off + 16);
  f.decimals = in.U8(off + 17);
  f.flags = in.U8(off + 18);
  f.autoinc_next = in.LE32(off + 19);
  f.autoinc_step = in.U8(off + 23);
  in.CopyTo(off + 24, f.reserved, 8);
  return f;
}

void EncodeFieldDescriptor(const TDbfFieldDescriptor& f, TFileBytesWriter& out, size_t off) {
  out.Bytes(off, f.name, 11);
  out.U8(off + 11, static_cast<uint8_t>(f.type));
  out.LE32(off + 12, f.displacement);
  out.U8(off + 16, f.length);
  out.U8(off + 17, f.decimals);
  out.U8(off + 18, f.flags);
  out.LE32(off + 19, f.autoinc_next);
  out.U8(off + 23, f.autoinc_step);
  out.Bytes(off + 24, f.reserved, 8);
}

// root and free_list are read as signed because -1 marks none. engine_bytes and the reserved area
// are kept as read, so the encoder writes back whatever another engine stored there.
TCdxHeader DecodeCdxHeader(const TFileBytesReader& in) {
  TCdxHeader h{};
  h.root = in.LE32s(0);
  h.free_list = in.LE32s(4);
  h.version = in.LE32(8);
  h.key_length = in.LE16(12);
  h.options = in.U8(14);
  h.signature = in.U8(15);
  h.engine_bytes = in.LE32(16);
  in.CopyTo(20, h.reserved, sizeof h.reserved);
  h.descending = in.LE16(502);
  h.total_expr_length = in.LE16(504);
  h.for_expr_length = in.LE16(506);
  h.reserved2 = in.LE16(508);
  h.key_expr_length = in.LE16(510);
  return h;
}

void EncodeCdxHeader(const TCdxHeader& h, TFileBytesWriter& out) {
  out.LE32(0, h.root);
  out.LE32(4, h.free_list);
  out.LE32(8, h.version);
  out.LE16(12, h.key_length);
  out.U8(14, h.options);
  out.U8(15, h.signature);
  out.LE32(16, h.engine_bytes);
  out.Bytes(20, h.reserved, sizeof h.reserved);
  out.LE16(502, h.descending);
  out.LE16(504, h.total_expr_length);
  out.LE16(506, h.for_expr_length);
  out.LE16(508, h.reserved2);
  out.LE16(510, h.key_expr_length);
}

TCdxNodeHeader DecodeNodeHeader(const TFileBytesReader& in) {
  TCdxNodeHeader h{};
  h.attributes = in.LE16(0);
  h.key_count = in.LE16(2);
  h.left = in.LE32s(4);
  h.right = in.LE32s(8);
  return h;
}

void EncodeNodeHeader(const TCdxNodeHeader& h, TFileBytesWriter& out) {
  out.LE16(0, h.attributes);
  out.LE16(2, h.key_count);
  out.LE32(4, h.left);
  out.LE32(8, h.right);
}

// The leaf header begins with the common node header, so both are decoded from the same view,
// starting at offset 0.
TCdxLeafHeader DecodeLeafHeader(const TFileBytesReader& in) {
  TCdxLeafHeader h{};
  h.node = DecodeNodeHeader(in);
  h.free_space = in.LE16(12);
  h.recno_mask = in.LE32(14);
  h.dup_mask = in.U8(18);
  h.trail_mask = in.U8(19);
  h.recno_bits = in.U8(20);
  h.dup_bits = in.U8(21);
  h.trail_bits = in.U8(22);
  h.info_bytes = in.U8(23);
  return h;
}

void EncodeLeafHeader(const TCdxLeafHeader& h, TFileBytesWriter& out) {
  EncodeNodeHeader(h.node, out);
  out.LE16(12, h.free_space);
  out.LE32(14, h.recno_mask);
  out.U8(18, h.dup_mask);
  out.U8(19, h.trail_mask);
  out.U8(20, h.recno_bits);
  out.U8(21, h.dup_bits);
  out.U8(22, h.trail_bits);
  out.U8(23, h.info_bytes);
}
