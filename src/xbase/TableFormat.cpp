#include "xbase/TableFormat.h"

#include <cstring>

TDbfHeader DecodeDbfHeader(const TFileBytesReader& in) {
  TDbfHeader h{};
  h.version = in.U8(0);
  h.updated_yy = in.U8(1);
  h.updated_mm = in.U8(2);
  h.updated_dd = in.U8(3);
  h.record_count = in.U32LE(4);
  h.header_length = in.U16LE(8);
  h.record_length = in.U16LE(10);
  std::memcpy(h.reserved1, in.Span(12, 16), 16);
  h.table_flags = in.U8(28);
  h.code_page = in.U8(29);
  std::memcpy(h.reserved2, in.Span(30, 2), 2);
  return h;
}

void EncodeDbfHeader(const TDbfHeader& h, TFileBytesWriter& out) {
  out.U8(0, h.version);
  out.U8(1, h.updated_yy);
  out.U8(2, h.updated_mm);
  out.U8(3, h.updated_dd);
  out.U32LE(4, h.record_count);
  out.U16LE(8, h.header_length);
  out.U16LE(10, h.record_length);
  out.Bytes(12, h.reserved1, 16);
  out.U8(28, h.table_flags);
  out.U8(29, h.code_page);
  out.Bytes(30, h.reserved2, 2);
}

TDbfFieldDescriptor DecodeFieldDescriptor(const TFileBytesReader& in, size_t off) {
  TDbfFieldDescriptor f{};
  std::memcpy(f.name, in.Span(off, 11), 11);
  f.type = static_cast<char>(in.U8(off + 11));
  f.displacement = in.U32LE(off + 12);
  f.length = in.U8(off + 16);
  f.decimals = in.U8(off + 17);
  f.flags = in.U8(off + 18);
  f.autoinc_next = in.U32LE(off + 19);
  f.autoinc_step = in.U8(off + 23);
  std::memcpy(f.reserved, in.Span(off + 24, 8), 8);
  return f;
}

void EncodeFieldDescriptor(const TDbfFieldDescriptor& f, TFileBytesWriter& out, size_t off) {
  out.Bytes(off, f.name, 11);
  out.U8(off + 11, static_cast<uint8_t>(f.type));
  out.U32LE(off + 12, f.displacement);
  out.U8(off + 16, f.length);
  out.U8(off + 17, f.decimals);
  out.U8(off + 18, f.flags);
  out.U32LE(off + 19, f.autoinc_next);
  out.U8(off + 23, f.autoinc_step);
  out.Bytes(off + 24, f.reserved, 8);
}

TCdxHeader DecodeCdxHeader(const TFileBytesReader& in) {
  TCdxHeader h{};
  h.root = in.I32LE(0);
  h.free_list = in.I32LE(4);
  h.version = in.U32LE(8);
  h.key_length = in.U16LE(12);
  h.options = in.U8(14);
  h.signature = in.U8(15);
  h.writer_state = in.U32LE(16);
  std::memcpy(h.reserved, in.Span(20, sizeof h.reserved), sizeof h.reserved);
  h.descending = in.U16LE(502);
  h.total_expr_length = in.U16LE(504);
  h.for_expr_length = in.U16LE(506);
  h.reserved2 = in.U16LE(508);
  h.key_expr_length = in.U16LE(510);
  return h;
}

void EncodeCdxHeader(const TCdxHeader& h, TFileBytesWriter& out) {
  out.I32LE(0, h.root);
  out.I32LE(4, h.free_list);
  out.U32LE(8, h.version);
  out.U16LE(12, h.key_length);
  out.U8(14, h.options);
  out.U8(15, h.signature);
  out.U32LE(16, h.writer_state);
  out.Bytes(20, h.reserved, sizeof h.reserved);
  out.U16LE(502, h.descending);
  out.U16LE(504, h.total_expr_length);
  out.U16LE(506, h.for_expr_length);
  out.U16LE(508, h.reserved2);
  out.U16LE(510, h.key_expr_length);
}

TCdxNodeHeader DecodeNodeHeader(const TFileBytesReader& in) {
  TCdxNodeHeader h{};
  h.attributes = in.U16LE(0);
  h.key_count = in.U16LE(2);
  h.left = in.I32LE(4);
  h.right = in.I32LE(8);
  return h;
}

void EncodeNodeHeader(const TCdxNodeHeader& h, TFileBytesWriter& out) {
  out.U16LE(0, h.attributes);
  out.U16LE(2, h.key_count);
  out.I32LE(4, h.left);
  out.I32LE(8, h.right);
}

TCdxLeafHeader DecodeLeafHeader(const TFileBytesReader& in) {
  TCdxLeafHeader h{};
  h.node = DecodeNodeHeader(in);
  h.free_space = in.U16LE(12);
  h.recno_mask = in.U32LE(14);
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
  out.U16LE(12, h.free_space);
  out.U32LE(14, h.recno_mask);
  out.U8(18, h.dup_mask);
  out.U8(19, h.trail_mask);
  out.U8(20, h.recno_bits);
  out.U8(21, h.dup_bits);
  out.U8(22, h.trail_bits);
  out.U8(23, h.info_bytes);
}
