/*
 * Keeps an index file of one or more tags, each a B+ tree of fixed-length keys with record numbers
 * in 512-byte pages, plus a directory tree whose root the file header at offset 0 records and
 * which maps tag names to tag header offsets. Nodes are decoded into a cache indexed by page,
 * edited in memory, and encoded back either at once or, while writes are deferred, laid out into
 * pending pages that FlushWrites sends in contiguous runs. Open checks the directory and every
 * tree against the table and asks for a rebuild on damage; Build computes all keys from the
 * records and writes each tree bottom-up in file order. Edits run between BeginChange and
 * EndChange, which leave a mark file and move a version counter that Refresh in other processes
 * watches.
 */
#include "xbase/CdxIndex.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <numeric>

#include "xbase/FileLock.h"
#include "xbase/TableFormat.h"

namespace {

// Once Refresh finds more decoded nodes than this, it lays out pending changes and drops the whole
// cache.
constexpr size_t kCacheNodes = 32768;
// Each descent loop stops after this many levels and reports a format error, so a cycle of child
// pointers cannot loop forever.
constexpr int kMaxDepth = 32;
// Node header attribute bits; DecodeNode refuses any value above 3, that is, any other bit set.
constexpr uint16_t kAttrRoot = 1;
constexpr uint16_t kAttrLeaf = 2;
// Bytes a leaf has for its entry-info array and packed key text together once its header is taken.
constexpr uint32_t kLeafArea = kCdxPageSize - sizeof(TCdxLeafHeader);
// Bytes for interior entries, each key_len + 8: the key, then the record number and the child
// offset, both big-endian.
constexpr uint32_t kInteriorArea = kCdxPageSize - sizeof(TCdxNodeHeader);
// Directory keys are tag names padded with blanks to this width, and tag names are cut to it.
constexpr uint32_t kDirKeyLength = 10;
// Build gives the directory header compact, compound and directory, and tag headers compact and
// compound; ReadTag refuses tags with the unique or filter bit.
constexpr uint8_t kOptCompact = 0x20;
constexpr uint8_t kOptCompound = 0x40;
constexpr uint8_t kOptDirectory = 0x80;
constexpr uint8_t kOptUnique = 0x01;
constexpr uint8_t kOptFor = 0x08;

// How one tree's keys are laid out. Every tree keeps its keys ascending in
// its pages, as other engines of the family do; a descending tag is walked
// backwards.
struct Shape {
  // Key width in bytes; every node of the tree stores keys of exactly this length.
  uint32_t key_len;
  // Byte counted as trailing fill when a leaf is packed and written back on decode; the page does
  // not store it, so decoding needs the tag's shape.
  uint8_t pad;
};

// How each leaf entry's little-endian info field is split: the record number in the low
// recno_bits, then the duplicate-prefix count, then the trailing count, both count_bits wide.
struct LeafLayout {
  uint32_t info_bytes;
  uint32_t recno_bits;
  uint32_t count_bits;
};

// Counts need bit_width(key_len) bits so that 0..key_len fit, and the record number gets every bit
// left over, capped at 32. For key_len 10 and max_recno 1000: cb = 4, the record needs 10 bits,
// bytes = max(3, (10 + 8 + 7) / 8) = 3, recno_bits = 24 - 8 = 16. A leaf whose record numbers are
// all 0 still reserves one recno bit.
LeafLayout LayoutFor(uint32_t key_len, uint32_t max_recno) {
  const uint32_t cb = static_cast<uint32_t>(std::bit_width(key_len));
  const uint32_t rb_need = max_recno ? static_cast<uint32_t>(std::bit_width(max_recno)) : 1;
  const uint32_t bytes = std::max<uint32_t>(3, (rb_need + 2 * cb + 7) / 8);
  return {bytes, std::min<uint32_t>(32, bytes * 8 - 2 * cb), cb};
}

// Number of trailing pad bytes; a key made wholly of pad gives len.
uint32_t TrailCount(const uint8_t* key, uint32_t len, uint8_t pad) {
  uint32_t n = 0;
  while (n < len && key[len - 1 - n] == pad) ++n;
  return n;
}

uint32_t CommonPrefix(const uint8_t* a, const uint8_t* b, uint32_t len) {
  uint32_t n = 0;
  while (n < len && a[n] == b[n]) ++n;
  return n;
}

// Entries order bytewise by key, then by record number, so equal keys still have one place each
// and only the same (key, recno) pair compares equal.
int CompareEntries(const Shape& s, const uint8_t* a, uint32_t ra, const uint8_t* b, uint32_t rb) {
  int c = std::memcmp(a, b, s.key_len);
  if (c == 0) c = ra < rb ? -1 : (ra > rb ? 1 : 0);
  return c;
}

bool PageAligned(uint64_t offset) { return offset % kCdxPageSize == 0; }

// Tag names are kept in upper case and in at most 10 characters; longer
// names given to the engine stand for their first 10.
std::string TagName(std::string_view name) {
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  // Blanks are trimmed before the cut, so "custname_long  " becomes "CUSTNAME_L".
  std::string out(name.substr(0, kDirKeyLength));
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}


// Writes pages in file order through a buffer; headers are patched later.
class PageWriter {
 public:
  // path_ is held by reference, so the string passed in must outlive the writer; start is the file
  // offset the first buffered byte goes to.
  PageWriter(int fd, const std::string& path, uint64_t start) : fd_(fd), path_(path), next_(start) {}
  // The file offset the next Put lands at, counting bytes still in the buffer; WriteTree uses it
  // to know page offsets before they are written.
  uint64_t Next() const { return next_ + buf_.size(); }
  void Put(const uint8_t* bytes, size_t n) {
    buf_.insert(buf_.end(), bytes, bytes + n);
    // Writes out once about 1 MiB has gathered; callers still call Flush for the tail.
    if (buf_.size() >= (1u << 20)) Flush();
  }
  void Flush() {
    WriteExact(fd_, static_cast<off_t>(next_), buf_.data(), buf_.size(), path_);
    next_ += buf_.size();
    buf_.clear();
  }

 private:
  int fd_;
  const std::string& path_;
  uint64_t next_;
  std::vector<uint8_t> buf_;
};

}  // namespace

// A decoded page. keys holds Count() keys back to back, key_len bytes each, with recnos parallel;
// an interior entry carries the last, largest entry of its child subtree, and left/right are
// sibling page offsets or -1 at either end of a level.
struct TCdxIndex::Node {
  uint32_t offset = 0;
  bool leaf = true;
  bool root = false;
  int32_t left = -1;
  int32_t right = -1;
  uint32_t key_len = 0;
  std::vector<uint8_t> keys;
  std::vector<uint32_t> recnos;
  std::vector<uint32_t> children;  // interior nodes only
  bool changed = false;            // deferred writes: not laid out into its page since it changed

  // Count comes from recnos, which every edit keeps in step with keys, and with children in
  // interior nodes.
  size_t Count() const { return recnos.size(); }
  const uint8_t* Key(size_t i) const { return keys.data() + i * key_len; }
  // Requires Count() > 0.
  const uint8_t* LastKey() const { return Key(Count() - 1); }
  uint32_t LastRecno() const { return recnos.back(); }
  // i may equal Count() to append; child is ignored in a leaf.
  void InsertAt(size_t i, const uint8_t* key, uint32_t recno, uint32_t child = 0) {
    keys.insert(keys.begin() + static_cast<ptrdiff_t>(i * key_len), key, key + key_len);
    recnos.insert(recnos.begin() + static_cast<ptrdiff_t>(i), recno);
    if (!leaf) children.insert(children.begin() + static_cast<ptrdiff_t>(i), child);
  }
  void SetEntry(size_t i, const uint8_t* key, uint32_t recno) {
    std::memcpy(keys.data() + i * key_len, key, key_len);
    recnos[i] = recno;
  }
  void EraseAt(size_t i) {
    keys.erase(keys.begin() + static_cast<ptrdiff_t>(i * key_len),
               keys.begin() + static_cast<ptrdiff_t>((i + 1) * key_len));
    recnos.erase(recnos.begin() + static_cast<ptrdiff_t>(i));
    if (!leaf) children.erase(children.begin() + static_cast<ptrdiff_t>(i));
  }
  // Moves entries [from, end) to the end of other.
  void MoveTail(size_t from, Node& other) {
    // from must not exceed Count(); this node keeps entries [0, from), and other's existing
    // entries stay ahead of the moved ones.
    other.keys.insert(other.keys.end(), keys.begin() + static_cast<ptrdiff_t>(from * key_len), keys.end());
    other.recnos.insert(other.recnos.end(), recnos.begin() + static_cast<ptrdiff_t>(from), recnos.end());
    keys.resize(from * key_len);
    recnos.resize(from);
    if (!leaf) {
      other.children.insert(other.children.end(), children.begin() + static_cast<ptrdiff_t>(from), children.end());
      children.resize(from);
    }
  }
};

namespace {

// Bytes entries [b, e) of a leaf take when packed into one node (after
// the node header).
size_t PackedLeafSize(const uint8_t* keys, const uint32_t* recnos, size_t b, size_t e, const Shape& s) {
  // Repeats the packing EncodeNode does: the first entry of the range never borrows a prefix, and
  // dup is capped so dup + trail stays within key_len. With key_len 8 and blank pad, "ABC     "
  // then "ABD     " give trails 5 and 5, dups 0 and 2, text 3 + 1 = 4; with 3-byte info fields the
  // range takes 2 * 3 + 4 = 10 bytes.
  uint32_t max_recno = 0;
  size_t text = 0;
  for (size_t i = b; i < e; ++i) {
    const uint8_t* k = keys + i * s.key_len;
    max_recno = std::max(max_recno, recnos[i]);
    const uint32_t trail = TrailCount(k, s.key_len, s.pad);
    const uint32_t dup = i == b ? 0 : std::min(CommonPrefix(k - s.key_len, k, s.key_len), s.key_len - trail);
    text += s.key_len - dup - trail;
  }
  // The layout depends on the largest record number in the range, so one high record number can
  // widen every entry's info field.
  return (e - b) * LayoutFor(s.key_len, max_recno).info_bytes + text;
}

bool RangeFits(const TCdxIndex::Node& n, size_t b, size_t e, const Shape& s) {
  // Leaves pack variably; interior entries are fixed at key_len + 8 bytes each.
  if (n.leaf) return PackedLeafSize(n.keys.data(), n.recnos.data(), b, e, s) <= kLeafArea;
  return (e - b) * (s.key_len + 8) <= kInteriorArea;
}

// Lays the node out in its 512 bytes; false when it does not fit.
bool EncodeNode(const TCdxIndex::Node& n, const Shape& s, uint8_t* page) {
  // Info fields grow upward from just after the leaf header while key text is written downward
  // from the page end; the node fits only while the two never cross, and the gap left is the free
  // space recorded in the header.
  std::memset(page, 0, kCdxPageSize);
  TFileBytesWriter out(page, kCdxPageSize);
  const uint32_t L = s.key_len;
  TCdxNodeHeader nh{};
  nh.attributes = static_cast<uint16_t>((n.leaf ? kAttrLeaf : 0) | (n.root ? kAttrRoot : 0));
  nh.key_count = static_cast<uint16_t>(n.Count());
  nh.left = n.left;
  nh.right = n.right;
  if (!n.leaf) {
    // Interior entries follow the plain node header, not the longer leaf header.
    if (n.Count() * (L + 8) > kInteriorArea) return false;
    EncodeNodeHeader(nh, out);
    for (size_t i = 0; i < n.Count(); ++i) {
      const size_t at = sizeof(TCdxNodeHeader) + i * (L + 8);
      out.Bytes(at, n.Key(i), L);
      out.BE32(at + L, n.recnos[i]);
      out.BE32(at + L + 4, n.children[i]);
    }
    return true;
  }
  // An empty leaf takes the layout for record number 0.
  const uint32_t max_recno = n.Count() ? *std::max_element(n.recnos.begin(), n.recnos.end()) : 0;
  const LeafLayout lay = LayoutFor(L, max_recno);
  const size_t lower = sizeof(TCdxLeafHeader) + n.Count() * lay.info_bytes;
  if (lower > kCdxPageSize) return false;
  size_t pos = kCdxPageSize;
  for (size_t i = 0; i < n.Count(); ++i) {
    const uint8_t* k = n.Key(i);
    const uint32_t trail = TrailCount(k, L, s.pad);
    // Each key stores only the part after the prefix it shares with the previous key and before
    // its trailing pad; the cap keeps prefix and trail from overlapping when a key is mostly pad.
    const uint32_t dup = i == 0 ? 0 : std::min(CommonPrefix(n.Key(i - 1), k, L), L - trail);
    const uint32_t stored = L - dup - trail;
    if (pos < lower + stored) return false;
    pos -= stored;
    out.Bytes(pos, k + dup, stored);
    // The record number fits recno_bits because LayoutFor sized them from the largest record
    // number in this node.
    const uint64_t info = static_cast<uint64_t>(n.recnos[i]) | (static_cast<uint64_t>(dup) << lay.recno_bits) |
                          (static_cast<uint64_t>(trail) << (lay.recno_bits + lay.count_bits));
    out.LE(sizeof(TCdxLeafHeader) + i * lay.info_bytes, lay.info_bytes, info);
  }
  TCdxLeafHeader lh{};
  lh.node = nh;
  lh.free_space = static_cast<uint16_t>(pos - lower);
  // Shifting 1u by 32 is undefined, so the full mask is spelled out for 32 bits.
  lh.recno_mask = lay.recno_bits >= 32 ? 0xFFFFFFFFu : ((1u << lay.recno_bits) - 1);
  lh.dup_mask = static_cast<uint8_t>((1u << lay.count_bits) - 1);
  lh.trail_mask = lh.dup_mask;
  lh.recno_bits = static_cast<uint8_t>(lay.recno_bits);
  lh.dup_bits = static_cast<uint8_t>(lay.count_bits);
  lh.trail_bits = static_cast<uint8_t>(lay.count_bits);
  lh.info_bytes = static_cast<uint8_t>(lay.info_bytes);
  EncodeLeafHeader(lh, out);
  return true;
}

// Reverses EncodeNode, checking counts, bit widths and offsets against the page, so a damaged page
// throws TTableFormatError rather than reading outside it.
std::unique_ptr<TCdxIndex::Node> DecodeNode(uint32_t offset, const Shape& s, const uint8_t* page) {
  const TFileBytesReader in(page, kCdxPageSize);
  const uint32_t L = s.key_len;
  auto n = std::make_unique<TCdxIndex::Node>();
  n->offset = offset;
  n->key_len = L;
  const TCdxNodeHeader nh = DecodeNodeHeader(in);
  if (nh.attributes > 3) throw TTableFormatError("index node with unknown attributes");
  n->leaf = (nh.attributes & kAttrLeaf) != 0;
  n->root = (nh.attributes & kAttrRoot) != 0;
  n->left = nh.left;
  n->right = nh.right;
  const size_t count = nh.key_count;
  if (!n->leaf) {
    if (count * (L + 8) > kInteriorArea) throw TTableFormatError("interior index node overfull");
    n->keys.resize(count * L);
    n->recnos.resize(count);
    n->children.resize(count);
    for (size_t i = 0; i < count; ++i) {
      const size_t at = sizeof(TCdxNodeHeader) + i * (L + 8);
      in.CopyTo(at, n->keys.data() + i * L, L);
      n->recnos[i] = in.BE32(at + L);
      n->children[i] = in.BE32(at + L + 4);
    }
    return n;
  }
  const TCdxLeafHeader lh = DecodeLeafHeader(in);
  const uint32_t bytes = lh.info_bytes, rb = lh.recno_bits, db = lh.dup_bits, tb = lh.trail_bits;
  // Refuses layouts whose three fields do not fit the declared info bytes or exceed the widths the
  // masks below can hold.
  if (bytes < 1 || bytes > 8 || rb > 32 || db > 16 || tb > 16 || rb + db + tb > bytes * 8)
    throw TTableFormatError("leaf index node with a bad entry layout");
  const size_t lower = sizeof(TCdxLeafHeader) + count * bytes;
  if (lower > kCdxPageSize) throw TTableFormatError("leaf index node overfull");
  n->keys.resize(count * L);
  n->recnos.resize(count);
  const uint64_t rmask = rb >= 32 ? 0xFFFFFFFFull : ((1ull << rb) - 1);
  const uint64_t dmask = (1ull << db) - 1, tmask = (1ull << tb) - 1;
  size_t pos = kCdxPageSize;
  for (size_t i = 0; i < count; ++i) {
    const uint64_t info = in.LE(sizeof(TCdxLeafHeader) + i * bytes, bytes);
    const uint32_t dup = static_cast<uint32_t>((info >> rb) & dmask);
    const uint32_t trail = static_cast<uint32_t>((info >> (rb + db)) & tmask);
    // The first entry has no previous key to borrow from.
    if (dup + trail > L || (i == 0 && dup > 0)) throw TTableFormatError("leaf index entry with bad counts");
    const uint32_t stored = L - dup - trail;
    if (pos < lower + stored) throw TTableFormatError("leaf index keys overlap their entries");
    pos -= stored;
    uint8_t* k = n->keys.data() + i * L;
    // Copies the shared prefix from the key decoded just before, which is already complete because
    // entries are decoded in order.
    if (dup) std::memcpy(k, k - L, dup);
    in.CopyTo(pos, k + dup, stored);
    // Trailing bytes are restored with the tag's pad byte.
    std::memset(k + dup + stored, s.pad, trail);
    n->recnos[i] = static_cast<uint32_t>(info & rmask);
  }
  return n;
}

Shape ShapeOf(const TCdxTag& tag) {
  return {tag.KeyLength(), tag.Expression().PadByte()};
}

// Directory keys are tag names padded with blanks.
const Shape kDirShape{kDirKeyLength, ' '};

}  // namespace

TCdxIndex::TCdxIndex() = default;
TCdxIndex::~TCdxIndex() { Close(); }

// Flushes deferred writes, then closes; the mark file is removed only when this process made it,
// no change was left unfinished and no other writer holds the table's writer byte.
void TCdxIndex::Close() {
  if (fd_ >= 0) {
    try {
      FlushWrites();
    } catch (const TTableError&) {
      // Left behind the table: rebuilt at the next open, as deferring assumes.
    }
    // Any pages FlushWrites could not write are dropped here.
    pending_.clear();
    changed_.clear();
    // Clear the being-written mark unless another writer still works on it.
    // A change cut short by an error leaves the mark: the next open rebuilds.
    if (marked_ && !in_change_ && !(dbf_ && dbf_->IsOpen() && LockedByOthers(dbf_->Fd(), kLockWriterByte)))
      ClearMark();
    ::close(fd_);
  }
  // The reset runs even when no file was open, so Close can be called repeatedly.
  fd_ = -1;
  marked_ = false;
  in_change_ = false;
  tags_.clear();
  cache_.clear();
  cached_nodes_ = 0;
}

// Lookup goes through TagName, so it ignores case and trailing blanks and matches only the first
// 10 characters.
TCdxTag* TCdxIndex::FindTag(std::string_view name) {
  const std::string want = TagName(name);
  for (auto& t : tags_)
    if (t->name_ == want) return t.get();
  return nullptr;
}

std::vector<TTagDef> TCdxIndex::TagDefs() const {
  std::vector<TTagDef> defs;
  // Tags kept here never have a filter or the unique option, so those fields are empty and false.
  for (const auto& t : tags_) defs.push_back({t->name_, t->expr_.Text(), "", false, t->descending_});
  return defs;
}

// ---------------------------------------------------------------- pages

void TCdxIndex::ReadPage(uint32_t offset, uint8_t* page) const {
  // Offsets must be page-aligned, past the file header and wholly inside the file as last known. A
  // page with pending deferred bytes is served from them, so reads see writes not yet flushed.
  if (!PageAligned(offset) || offset < kCdxHeaderSize || offset + static_cast<uint64_t>(kCdxPageSize) > file_end_)
    throw TTableFormatError("index node pointer out of range in " + path_);
  if (const auto it = pending_.find(offset); it != pending_.end()) {
    std::memcpy(page, it->second.data(), kCdxPageSize);
    return;
  }
  ReadExact(fd_, offset, page, kCdxPageSize, path_);
}

void TCdxIndex::SetWritesDeferred(bool on) {
  // Flushing before clearing the flag means no deferred change is left behind once later writes go
  // straight to the file.
  if (!on) FlushWrites();
  deferred_ = on;
}

void TCdxIndex::FlushWrites() {
  // Encodes every changed node first, so pending_ holds the final bytes of each page.
  LayOutChanged();
  // Pages that follow each other in the file go out in one write.
  std::vector<uint8_t> run;
  uint32_t run_start = 0;
  // Offsets met in turn that follow by exactly one page join the current run; with pages at 1024,
  // 1536 and 2560 met in that order, 1024 bytes go to 1024 and then 512 to 2560.
  for (auto it = pending_.begin(); it != pending_.end();) {
    run_start = it->first;
    run.clear();
    for (uint32_t next = run_start; it != pending_.end() && it->first == next; ++it, next += kCdxPageSize)
      run.insert(run.end(), it->second.begin(), it->second.end());
    WriteExact(fd_, run_start, run.data(), run.size(), path_);
  }
  pending_.clear();
}

TCdxIndex::Node* TCdxIndex::Cached(uint32_t offset) const {
  // The cache is a vector indexed by page number, offset / 512.
  const size_t page = offset / kCdxPageSize;
  return page < cache_.size() ? cache_[page].get() : nullptr;
}

// Takes ownership of node for its page slot. A changed node about to be replaced is laid out first
// so its edits reach its pending page; the vector at least doubles when it grows, and
// cached_nodes_ counts only slots that were empty.
TCdxIndex::Node& TCdxIndex::Keep(std::unique_ptr<Node> node) {
  const size_t page = node->offset / kCdxPageSize;
  if (page >= cache_.size()) cache_.resize(std::max<size_t>(page + 1, cache_.size() * 2));
  if (cache_[page] && cache_[page]->changed) LayOutChanged();
  if (!cache_[page]) ++cached_nodes_;
  cache_[page] = std::move(node);
  return *cache_[page];
}

// Drops a page's node, laying out pending changes first if it was changed; the page itself stays
// in the file.
void TCdxIndex::Forget(uint32_t offset) {
  const size_t page = offset / kCdxPageSize;
  if (page < cache_.size() && cache_[page]) {
    if (cache_[page]->changed) LayOutChanged();
    cache_[page].reset();
    --cached_nodes_;
  }
}

TCdxIndex::Node& TCdxIndex::Load(TCdxTag& tag, uint32_t offset) {
  if (Node* n = Cached(offset)) {
    // A cached node decoded for a tag with another key length means two tags reach the same page.
    if (n->key_len != tag.KeyLength()) throw TTableFormatError("index node shared by two tags in " + path_);
    return *n;
  }
  uint8_t page[kCdxPageSize];
  ReadPage(offset, page);
  // Decoded with this tag's pad and key length; a later load of the same page by another tag of
  // equal length reuses this node.
  return Keep(DecodeNode(offset, ShapeOf(tag), page));
}

// Returns false when the node would not fit its page, leaving the caller to split it. In deferred
// mode only the fit is checked and the node is queued once for layout; otherwise the page is
// written at once.
bool TCdxIndex::TryWriteNode(const TCdxTag& tag, Node& node) {
  const Shape s = ShapeOf(tag);
  if (deferred_) {
    // Laid out once per flush: appending keys changes the same leaf and
    // its parents with every insert.
    if (!RangeFits(node, 0, node.Count(), s)) return false;
    // The pad is queued with the offset because LayOutChanged has no tag to take the shape from.
    if (!node.changed) changed_.emplace_back(node.offset, s.pad);
    node.changed = true;
    return true;
  }
  uint8_t page[kCdxPageSize];
  if (!EncodeNode(node, s, page)) return false;
  WriteExact(fd_, node.offset, page, kCdxPageSize, path_);
  return true;
}

// Every changed node into its pending page, before a flush or before the
// decoded nodes are dropped. A node that no longer fits (a change cut short
// by an error) keeps its last page; the index is rebuilt at the next open.
void TCdxIndex::LayOutChanged() {
  // Runs over the queue, not the cache, so a node dropped since it was queued is skipped, and the
  // queue is emptied afterwards.
  for (const auto& [offset, pad] : changed_) {
    Node* n = Cached(offset);
    if (!n || !n->changed) continue;
    n->changed = false;
    uint8_t page[kCdxPageSize];
    // pending_[offset] creates the pending page when absent.
    if (EncodeNode(*n, Shape{n->key_len, pad}, page)) std::memcpy(pending_[offset].data(), page, kCdxPageSize);
  }
  changed_.clear();
}

void TCdxIndex::WriteNode(const TCdxTag& tag, Node& node) {
  // Used where the node cannot have outgrown its page: sibling-link updates, the halves of a
  // split, removals and a new root; overfull here is an error, not a split.
  if (!TryWriteNode(tag, node)) throw TTableError("index node overfull in " + path_);
}

uint32_t TCdxIndex::AllocatePage() {
  // Rounds the end up to a page boundary first; with file_end_ 1500 the new page is 1536 and the
  // end becomes 2048. The page is not written here; its node is written later.
  file_end_ = (file_end_ + kCdxPageSize - 1) / kCdxPageSize * kCdxPageSize;
  // Keeps every page offset below 0xFFFFFE00, within the 32-bit fields that store it.
  if (file_end_ + kCdxPageSize > 0xFFFFFE00ull) throw TTableError("index file full: " + path_);
  const uint32_t offset = static_cast<uint32_t>(file_end_);
  file_end_ += kCdxPageSize;
  return offset;
}

// Lays changed nodes out before dropping them, so no edit is lost from pending pages; generation_
// moves on.
void TCdxIndex::ClearCache() {
  LayOutChanged();
  cache_.clear();
  cached_nodes_ = 0;
  generation_++;
}

// While others may write the file, drop what we hold when it changed.
void TCdxIndex::Refresh() {
  // Dropping here holds only because callers keep no Node reference across public calls.
  if (cached_nodes_ > kCacheNodes) {  // no node is referenced between calls
    LayOutChanged();
    cache_.clear();
    cached_nodes_ = 0;
  }
  // With this process as the table's sole writer nothing else changes the file, so no check is
  // needed.
  if (fd_ < 0 || !dbf_ || dbf_->SoleWriter()) return;
  uint8_t raw[4];
  // The version counter lives at offset 8 of the file header, little-endian.
  ReadExact(fd_, 8, raw, sizeof raw, path_);
  const uint32_t version = TFileBytesReader(raw, 4).LE32(0);
  if (version == version_) return;
  version_ = version;
  // Others may have appended pages and moved roots, so the file end and every tag's root are
  // reread before the cache is dropped.
  file_end_ = FileSize(fd_, path_);
  for (auto& t : tags_) {
    ReadExact(fd_, t->header_offset_, raw, sizeof raw, path_);
    t->root_ = TFileBytesReader(raw, 4).LE32(0);
  }
  ClearCache();
}

// The being-written mark is a file beside the index: no byte of the index
// that another engine reads is ours to change for it.
std::string TCdxIndex::MarkPath() const { return path_ + ".dirty"; }

// Only existence counts; the mark file stays empty.
bool TCdxIndex::MarkPresent() const { return ::access(MarkPath().c_str(), F_OK) == 0; }

// O_CREAT without O_TRUNC or O_EXCL: an existing mark is kept and is not an error.
void TCdxIndex::SetMark() {
  const int fd = ::open(MarkPath().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw TTableError("cannot mark " + path_ + " as being written: " + std::strerror(errno));
  ::close(fd);
}

// A failed unlink is ignored.
void TCdxIndex::ClearMark() { ::unlink(MarkPath().c_str()); }

// The mark is made once per open and stays until Close, while in_change_ stays true until
// EndChange so Close can tell a finished change from one cut short.
void TCdxIndex::BeginChange() {
  if (read_only_ || fd_ < 0) throw TTableError("index is not open for writing: " + path_);
  if (!marked_) {
    SetMark();
    marked_ = true;
  }
  in_change_ = true;
  BumpVersion();
}

// Errors are swallowed here; whether or not the mark was made, the cache is dropped so later reads
// go back to the file.
void TCdxIndex::MarkOutOfStep() {
  if (fd_ < 0 || read_only_) return;
  try {
    BeginChange();  // left unfinished: the mark survives Close
  } catch (const TTableError&) {
  }
  ClearCache();
}

void TCdxIndex::EndChange() {
  // generation_ moves after every completed change.
  in_change_ = false;
  generation_++;
  BumpVersion();
}

// Readers elsewhere watch the version: moved on before and after a change,
// so a reader that looked in between notices the finished change too.
void TCdxIndex::BumpVersion() {
  // Under exclusive access no other reader watches, so the counter stays as it is; requires dbf_
  // to be set.
  if (dbf_->Mode() == TAccessMode::Exclusive) return;
  uint8_t raw[4];
  TFileBytesWriter(raw, 4).LE32(0, ++version_);
  WriteExact(fd_, 8, raw, sizeof raw, path_);
}

void TCdxIndex::WriteRoot(TCdxTag& tag, uint32_t root) {
  // The root pointer is the first 4 bytes of the tag header and is written straight to the file
  // even while other writes are deferred.
  tag.root_ = root;
  uint8_t raw[4];
  TFileBytesWriter(raw, 4).LE32(0, root);
  WriteExact(fd_, tag.header_offset_, raw, sizeof raw, path_);
}

// ---------------------------------------------------------------- search

int TCdxIndex::Compare(const TCdxTag& tag, const uint8_t* a, uint32_t ra, const uint8_t* b, uint32_t rb) const {
  return CompareEntries(ShapeOf(tag), a, ra, b, rb);
}

// Binary search for the first entry not below (key, recno); Count() when all are below. With
// (A,1), (A,5), (B,2) and target (A,3) the result is 1.
int TCdxIndex::LowerBound(const TCdxTag& tag, const Node& node, const uint8_t* key, uint32_t recno) const {
  size_t lo = 0, hi = node.Count();
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (Compare(tag, node.Key(mid), node.recnos[mid], key, recno) < 0) lo = mid + 1;
    else hi = mid;
  }
  return static_cast<int>(lo);
}

// Each interior entry holds its subtree's largest entry, so the first entry not below the target
// names the child that could hold it. A target beyond every entry clamps to the last child, which
// sends appends to the rightmost leaf. With path, each visited interior node and its chosen index
// are recorded for FixParents.
uint32_t TCdxIndex::Descend(TCdxTag& tag, const uint8_t* key, uint32_t recno, std::vector<PathStep>* path) {
  uint32_t offset = tag.root_;
  for (int depth = 0; depth <= kMaxDepth; ++depth) {
    Node& n = Load(tag, offset);
    if (n.leaf) return offset;
    if (n.Count() == 0) throw TTableFormatError("empty interior index node in " + path_);
    int i = LowerBound(tag, n, key, recno);
    if (i == static_cast<int>(n.Count())) i = static_cast<int>(n.Count()) - 1;
    if (path) path->push_back({offset, i});
    offset = n.children[static_cast<size_t>(i)];
  }
  throw TTableFormatError("index tree too deep in " + path_);
}

// Moves the cursor to a real entry at or after at.index, following right links over empty leaves
// and past a leaf's end; false with index -1 at the end of the level.
bool TCdxIndex::SettleForward(TCdxTag& tag, TCdxCursor& at) {
  // A walk longer than the file has pages means the sibling links form a loop.
  const uint64_t limit = file_end_ / kCdxPageSize + 1;
  for (uint64_t steps = 0; steps <= limit; ++steps) {
    Node& n = Load(tag, at.leaf);
    if (!n.leaf) throw TTableFormatError("sibling link to an interior node in " + path_);
    if (at.index >= 0 && static_cast<size_t>(at.index) < n.Count()) {
      at.recno = n.recnos[static_cast<size_t>(at.index)];
      return true;
    }
    if (n.right == -1) {
      at.index = -1;
      return false;
    }
    // Index 0 of the right sibling; the next turn checks whether that leaf has entries.
    at = {static_cast<uint32_t>(n.right), 0};
  }
  throw TTableFormatError("sibling links loop in " + path_);
}

// Mirror of SettleForward: an index past the leaf's end clamps to its last entry, and an index
// below zero moves to the left sibling's last entry.
bool TCdxIndex::SettleBackward(TCdxTag& tag, TCdxCursor& at) {
  // at.index may be -1 here: "before the first entry of this leaf".
  const uint64_t limit = file_end_ / kCdxPageSize + 1;
  int index = at.index;
  for (uint64_t steps = 0; steps <= limit; ++steps) {
    Node& n = Load(tag, at.leaf);
    if (!n.leaf) throw TTableFormatError("sibling link to an interior node in " + path_);
    if (index >= static_cast<int>(n.Count())) index = static_cast<int>(n.Count()) - 1;
    if (index >= 0) {
      at.index = index;
      at.recno = n.recnos[static_cast<size_t>(index)];
      return true;
    }
    if (n.left == -1) {
      at.index = -1;
      return false;
    }
    at.leaf = static_cast<uint32_t>(n.left);
    // INT32_MAX is clamped to the last entry of whichever leaf comes next.
    index = INT32_MAX;
  }
  throw TTableFormatError("sibling links loop in " + path_);
}

// Takes the first child at each level down to the leftmost leaf; an empty leftmost leaf is passed
// over through right links.
bool TCdxIndex::PageFirst(TCdxTag& tag, TCdxCursor& at) {
  uint32_t offset = tag.root_;
  for (int depth = 0; depth <= kMaxDepth; ++depth) {
    Node& n = Load(tag, offset);
    if (n.leaf) {
      at = {offset, 0};
      return SettleForward(tag, at);
    }
    if (n.Count() == 0) throw TTableFormatError("empty interior index node in " + path_);
    offset = n.children.front();
  }
  throw TTableFormatError("index tree too deep in " + path_);
}

bool TCdxIndex::PageLast(TCdxTag& tag, TCdxCursor& at) {
  uint32_t offset = tag.root_;
  for (int depth = 0; depth <= kMaxDepth; ++depth) {
    Node& n = Load(tag, offset);
    if (n.leaf) {
      // INT32_MAX asks SettleBackward for the leaf's last entry.
      at = {offset, INT32_MAX};
      return SettleBackward(tag, at);
    }
    if (n.Count() == 0) throw TTableFormatError("empty interior index node in " + path_);
    offset = n.children.back();
  }
  throw TTableFormatError("index tree too deep in " + path_);
}

// An invalid cursor steps back from the end, landing on the last entry in page order.
bool TCdxIndex::StepBack(TCdxTag& tag, TCdxCursor& at) {
  if (!at.Valid()) return PageLast(tag, at);
  at.index--;
  return SettleBackward(tag, at);
}

bool TCdxIndex::First(TCdxTag& tag, TCdxCursor& at) {
  Refresh();
  // Pages always hold keys ascending, so a descending tag starts at the last entry in the pages.
  return tag.Descending() ? PageLast(tag, at) : PageFirst(tag, at);
}

bool TCdxIndex::Last(TCdxTag& tag, TCdxCursor& at) {
  Refresh();
  return tag.Descending() ? PageFirst(tag, at) : PageLast(tag, at);
}

bool TCdxIndex::Next(TCdxTag& tag, TCdxCursor& at) {
  // Next from an invalid cursor returns false without moving; it does not restart at the first
  // entry.
  if (!at.Valid()) return false;
  Refresh();
  // One step in tag order is one step back in the pages for a descending tag.
  at.index += tag.Descending() ? -1 : 1;
  return tag.Descending() ? SettleBackward(tag, at) : SettleForward(tag, at);
}

bool TCdxIndex::Prev(TCdxTag& tag, TCdxCursor& at) {
  if (!at.Valid()) return false;
  Refresh();
  at.index += tag.Descending() ? 1 : -1;
  return tag.Descending() ? SettleForward(tag, at) : SettleBackward(tag, at);
}

// The first entry in page order whose key prefix reaches the target:
// at it or after it when inclusive, after it otherwise. False (and an
// invalid cursor) when there is none.
bool TCdxIndex::PageSeek(TCdxTag& tag, const uint8_t* p, size_t plen, bool inclusive, TCdxCursor& at) {
  // Only the first plen bytes of a key are compared, so a short prefix matches every longer key
  // that starts with it.
  auto reached = [&](const uint8_t* k) {
    const int c = std::memcmp(k, p, plen);
    return inclusive ? c >= 0 : c > 0;
  };
  uint32_t offset = tag.root_;
  for (int depth = 0; depth <= kMaxDepth; ++depth) {
    Node& n = Load(tag, offset);
    // The same search on every level finds the first entry whose prefix reaches the target; in an
    // interior node that entry is its child's largest, so that child is the first that can hold a
    // reaching key.
    size_t lo = 0, hi = n.Count();
    while (lo < hi) {
      const size_t mid = (lo + hi) / 2;
      if (reached(n.Key(mid))) hi = mid;
      else lo = mid + 1;
    }
    if (n.leaf) {
      at = {offset, static_cast<int>(lo)};
      // lo may equal Count() in a leaf; SettleForward then moves on to the right sibling.
      return SettleForward(tag, at);
    }
    // No child's largest key reaches the target, so no entry in the tree does.
    if (lo == n.Count()) {
      at = {};
      return false;
    }
    offset = n.children[lo];
  }
  throw TTableFormatError("index tree too deep in " + path_);
}

bool TCdxIndex::Seek(TCdxTag& tag, std::string_view key_prefix, TCdxCursor& at) {
  Refresh();
  // A prefix longer than the key is cut to the key length.
  const size_t plen = std::min<size_t>(key_prefix.size(), tag.KeyLength());
  const auto* p = reinterpret_cast<const uint8_t*>(key_prefix.data());
  // Example: pages "AA", "AB", "AC" under a descending tag. Seeking "AB" finds "AC" as the first
  // entry past the target, and the step back lands on "AB". Seeking "AD" finds nothing, the step
  // back from the invalid cursor lands on "AC", and the result is false with the cursor there, the
  // next entry in tag order.
  if (tag.Descending()) {
    // In tag order the first entry at or after the target is the last one
    // in the pages at or below it.
    PageSeek(tag, p, plen, false, at);
    if (!StepBack(tag, at)) return false;
  } else if (!PageSeek(tag, p, plen, true, at)) {
    return false;
  }
  // True only when the entry found starts with the prefix; otherwise the cursor stays where the
  // prefix would go.
  return std::memcmp(Load(tag, at.leaf).Key(static_cast<size_t>(at.index)), p, plen) == 0;
}

bool TCdxIndex::SeekEntry(TCdxTag& tag, std::string_view key, uint32_t recno, TCdxCursor& at) {
  Refresh();
  // Exact entries need a whole key; Seek takes prefixes.
  if (key.size() != tag.KeyLength()) throw TTableError("key of the wrong length for tag " + tag.Name());
  const auto* k = reinterpret_cast<const uint8_t*>(key.data());
  const uint32_t leaf = Descend(tag, k, recno, nullptr);
  // LowerBound within the leaf may return Count(), which SettleForward carries to the next leaf.
  at = {leaf, LowerBound(tag, Load(tag, leaf), k, recno)};
  if (SettleForward(tag, at)) {
    const Node& n = Load(tag, at.leaf);
    if (Compare(tag, n.Key(static_cast<size_t>(at.index)), n.recnos[static_cast<size_t>(at.index)], k, recno) == 0)
      return true;
  }
  // Not there: the entry after its place in tag order.
  if (tag.Descending()) StepBack(tag, at);
  return false;
}

std::string TCdxIndex::KeyAt(TCdxTag& tag, const TCdxCursor& at) {
  const Node& n = Load(tag, at.leaf);
  if (!at.Valid() || static_cast<size_t>(at.index) >= n.Count()) throw TTableError("index cursor out of place");
  // Keys come back at full key length, trailing pad included.
  return std::string(reinterpret_cast<const char*>(n.Key(static_cast<size_t>(at.index))), tag.KeyLength());
}

uint32_t TCdxIndex::RecnoAt(TCdxTag& tag, const TCdxCursor& at) {
  const Node& n = Load(tag, at.leaf);
  if (!at.Valid() || static_cast<size_t>(at.index) >= n.Count()) throw TTableError("index cursor out of place");
  return n.recnos[static_cast<size_t>(at.index)];
}

// ---------------------------------------------------------------- changes

namespace {

// Holds the index lock while a writer that shares the file changes it.
class IndexChange {
 public:
  // Locks only while others may write the table; a lock that cannot be taken under the policy
  // throws, and the destructor releases only what was taken.
  IndexChange(int fd, bool shared, const std::string& path, const TLockPolicy& policy) : fd_(fd), shared_(shared) {
    if (shared_ && !LockByte(fd_, kLockIndexByte, true, policy))
      throw TTableError("index is locked by another program: " + path);
  }
  ~IndexChange() {
    if (shared_) UnlockByte(fd_, kLockIndexByte);
  }
  IndexChange(const IndexChange&) = delete;
  IndexChange& operator=(const IndexChange&) = delete;

 private:
  int fd_;
  bool shared_;
};

// While others may write the table: holds its append lock, under which
// every writer adds records and changes index keys, so that the records
// and the index are seen at rest. Held: whether it could be taken.
class TableAtRest {
 public:
  // Nothing is taken when this process is the sole writer or already holds the append lock, and a
  // read-only table cannot take it; Held is true when the lock was taken here or either of the
  // first two holds.
  TableAtRest(TDbfFile& dbf, const TLockPolicy& policy) : dbf_(dbf) {
    if (dbf.SoleWriter() || dbf.AppendLocked()) return;
    taken_ = !dbf.ReadOnly() && dbf.LockAppend(policy);
  }
  ~TableAtRest() {
    if (taken_) dbf_.UnlockAppend();
  }
  TableAtRest(const TableAtRest&) = delete;
  TableAtRest& operator=(const TableAtRest&) = delete;
  bool Held() const { return taken_ || dbf_.SoleWriter() || dbf_.AppendLocked(); }

 private:
  TDbfFile& dbf_;
  bool taken_ = false;
};

}  // namespace

// Moves the upper part of an overfull node into a new right sibling and
// writes both; returns the new node's offset.
uint32_t TCdxIndex::SplitNode(TCdxTag& tag, Node& node) {
  // The node stays as the left half, so its parent entry keeps pointing at it and only the new
  // right node needs an entry.
  const Shape s = ShapeOf(tag);
  const size_t n = node.Count();
  // split 0 means none found; every candidate must leave both halves fitting their pages.
  size_t split = 0;
  if (node.right == -1) {
    // The right edge grows by appends: keep the left node full.
    for (size_t m = n - 1; m >= 1 && !split; --m)
      if (RangeFits(node, 0, m, s) && RangeFits(node, m, n, s)) split = m;
  } else {
    // Elsewhere the search widens from the middle: with n = 10 the candidates run 5, 5, 6, 4, 7, 3
    // and so on, taking the first where both halves fit.
    for (size_t d = 0; d < n && !split; ++d) {
      for (size_t m : {n / 2 + d, n / 2 - std::min(d, n / 2)})
        if (m >= 1 && m < n && RangeFits(node, 0, m, s) && RangeFits(node, m, n, s)) {
          split = m;
          break;
        }
    }
  }
  // Even the best split leaves an overfull half, as when one key alone fills a leaf.
  if (!split) throw TTableError("index key does not fit a node in " + path_);

  auto fresh = std::make_unique<Node>();
  Node& right = *fresh;
  right.offset = AllocatePage();
  right.leaf = node.leaf;
  right.key_len = node.key_len;
  // The new node takes the tail and sits between this node and its old right sibling.
  node.MoveTail(split, right);
  right.left = static_cast<int32_t>(node.offset);
  right.right = node.right;
  // Cached before any write so that later loads of its offset find it rather than the unwritten
  // page.
  Keep(std::move(fresh));
  if (right.right != -1) {
    Node& after = Load(tag, static_cast<uint32_t>(right.right));
    after.left = static_cast<int32_t>(right.offset);
    WriteNode(tag, after);
  }
  node.right = static_cast<int32_t>(right.offset);
  WriteNode(tag, right);
  // This node is written last, once its right link names the new node.
  WriteNode(tag, node);
  return right.offset;
}

// After child changed (its last entry, or a split into child + new_right),
// brings the interior nodes on the path up to date, splitting where needed.
void TCdxIndex::FixParents(TCdxTag& tag, std::vector<PathStep>& path, uint32_t child, uint32_t new_right) {
  // Walks back up the recorded path. Each parent's entry for child is reset to child's last entry,
  // and an entry for new_right goes in after it; the climb stops once a parent's own last entry is
  // unchanged and it did not split, since nothing above depends on the rest. Appending (Z, 9) past
  // every key changes the leaf's last entry, then each parent's last entry in turn, and so climbs
  // to the root.
  const uint32_t L = tag.KeyLength();
  while (!path.empty()) {
    const PathStep step = path.back();
    path.pop_back();
    Node& parent = Load(tag, step.offset);
    const Node& c = Load(tag, child);
    // Copied out because InsertAt may reallocate parent.keys.
    const std::string old_last(reinterpret_cast<const char*>(parent.LastKey()), L);
    const uint32_t old_last_recno = parent.LastRecno();
    const size_t i = static_cast<size_t>(step.index);
    const bool same = std::memcmp(parent.Key(i), c.LastKey(), L) == 0 && parent.recnos[i] == c.LastRecno();
    // Nothing changed at this level, so no ancestor needs touching.
    if (same && !new_right) return;
    parent.SetEntry(i, c.LastKey(), c.LastRecno());
    if (new_right) {
      const Node& r = Load(tag, new_right);
      parent.InsertAt(i + 1, r.LastKey(), r.LastRecno(), new_right);
    }
    const bool last_changed = std::memcmp(old_last.data(), parent.LastKey(), L) != 0 ||
                              old_last_recno != parent.LastRecno();
    // A parent that no longer fits splits in turn, and its new right half is carried up to the
    // next level.
    new_right = TryWriteNode(tag, parent) ? 0 : SplitNode(tag, parent);
    if (!new_right && !last_changed) return;
    child = step.offset;
  }
  // Path used up with a split still pending means the root itself split.
  if (!new_right) return;
  // The root split: a new root above the two halves.
  Node& old_root = Load(tag, child);
  Node& right = Load(tag, new_right);
  auto fresh = std::make_unique<Node>();
  Node& root = *fresh;
  root.offset = AllocatePage();
  root.leaf = false;
  root.root = true;
  root.key_len = L;
  root.InsertAt(0, old_root.LastKey(), old_root.LastRecno(), old_root.offset);
  root.InsertAt(1, right.LastKey(), right.LastRecno(), right.offset);
  old_root.root = false;
  right.root = false;
  WriteNode(tag, old_root);
  WriteNode(tag, right);
  WriteNode(tag, root);
  Keep(std::move(fresh));
  // The root pointer goes to the tag header only after the new root is written.
  WriteRoot(tag, root.offset);
}

// Order matters: the index lock first, then Refresh to pick up other writers' changes, then
// BeginChange to set the mark and move the version. The entry goes into its leaf at its sorted
// place; an overfull leaf splits, and parents are brought up to date on the way up.
void TCdxIndex::Insert(TCdxTag& tag, std::string_view key, uint32_t recno) {
  if (key.size() != tag.KeyLength()) throw TTableError("key of the wrong length for tag " + tag.Name());
  const IndexChange lock(fd_, dbf_ && !dbf_->SoleWriter(), path_, lock_policy_);
  Refresh();
  BeginChange();
  try {
    const auto* k = reinterpret_cast<const uint8_t*>(key.data());
    std::vector<PathStep> path;
    const uint32_t leaf_offset = Descend(tag, k, recno, &path);
    Node& leaf = Load(tag, leaf_offset);
    leaf.InsertAt(static_cast<size_t>(LowerBound(tag, leaf, k, recno)), k, recno);
    const uint32_t right = TryWriteNode(tag, leaf) ? 0 : SplitNode(tag, leaf);
    FixParents(tag, path, leaf_offset, right);
  } catch (...) {
    ClearCache();  // memory may be ahead of the file; the mark stays for the next open
    throw;
  }
  // Reached only on success; an error leaves in_change_ set, so Close keeps the mark.
  EndChange();
}

// Splices the node out of its level's sibling chain and drops it from the cache.
void TCdxIndex::Unlink(TCdxTag& tag, Node& node) {
  if (node.left != -1) {
    Node& l = Load(tag, static_cast<uint32_t>(node.left));
    l.right = node.right;
    WriteNode(tag, l);
  }
  if (node.right != -1) {
    Node& r = Load(tag, static_cast<uint32_t>(node.right));
    r.left = node.left;
    WriteNode(tag, r);
  }
  Forget(node.offset);  // the page is left unused until the next rebuild
}

// Returns false, without marking or moving the version, when the exact (key, recno) entry is not
// there.
bool TCdxIndex::Remove(TCdxTag& tag, std::string_view key, uint32_t recno) {
  if (key.size() != tag.KeyLength()) throw TTableError("key of the wrong length for tag " + tag.Name());
  const IndexChange lock(fd_, dbf_ && !dbf_->SoleWriter(), path_, lock_policy_);
  Refresh();
  const auto* k = reinterpret_cast<const uint8_t*>(key.data());
  std::vector<PathStep> path;
  const uint32_t leaf_offset = Descend(tag, k, recno, &path);
  Node& leaf = Load(tag, leaf_offset);
  const size_t j = static_cast<size_t>(LowerBound(tag, leaf, k, recno));
  if (j == leaf.Count() || Compare(tag, leaf.Key(j), leaf.recnos[j], k, recno) != 0) return false;
  BeginChange();
  try {
    RemoveAt(tag, path, leaf, j);
  } catch (...) {
    ClearCache();
    throw;
  }
  EndChange();
  return true;
}

// Removes entry j of a leaf reached through path. A leaf that keeps entries, or a root leaf, is
// rewritten in place; a non-root leaf that empties is unlinked and its entry removed from its
// parent, climbing while parents empty too.
void TCdxIndex::RemoveAt(TCdxTag& tag, std::vector<PathStep>& path, Node& leaf, size_t j) {
  const uint32_t leaf_offset = leaf.offset;
  leaf.EraseAt(j);
  if (leaf.Count() > 0 || path.empty()) {
    WriteNode(tag, leaf);
    // The removed entry may have been the leaf's last, which its parents copy.
    if (leaf.Count() > 0) FixParents(tag, path, leaf_offset, 0);
    return;
  }
  // The leaf is empty: drop it, and every parent it leaves empty.
  Unlink(tag, leaf);
  while (!path.empty()) {
    const PathStep step = path.back();
    path.pop_back();
    Node& parent = Load(tag, step.offset);
    parent.EraseAt(static_cast<size_t>(step.index));
    if (parent.Count() > 0) {
      WriteNode(tag, parent);
      FixParents(tag, path, parent.offset, 0);
      break;
    }
    if (path.empty()) {  // the root: an empty tree is an empty root leaf
      // The root keeps its page, so the tag header needs no change.
      parent.leaf = true;
      parent.children.clear();
      WriteNode(tag, parent);
      break;
    }
    Unlink(tag, parent);
  }
}

// ---------------------------------------------------------------- checks

namespace {

// Walks one tree in key order, checking that it is sound.
class TreeCheck {
 public:
  // seen is shared by every walk during one Open, so a page reached from two tags, or a tag header
  // reached as a node, is caught as reached twice.
  TreeCheck(int fd, const std::string& path, uint64_t file_end, const Shape& shape, std::vector<bool>& seen)
      : fd_(fd), path_(path), end_(file_end), s_(shape), seen_(seen) {}

  // Each leaf entry goes to on_entry(key, recno), which may refuse it.
  template <typename F>
  bool Run(uint32_t root, F&& on_entry, std::string* why) {
    // Only TTableFormatError becomes false with why; other exceptions reach the caller.
    try {
      Visit(root, 0, on_entry);
      // The walk ends on the last leaf, which must have no right sibling.
      if (prev_right_ != -1) throw TTableFormatError("last leaf has a right sibling");
      return true;
    } catch (const TTableFormatError& e) {
      if (why) *why = e.what();
      return false;
    }
  }

 private:
  template <typename F>
  void Visit(uint32_t offset, int depth, F& on_entry) {
    // Checks bounded depth, page pointers in range, no page visited twice, every leaf at one
    // depth, sibling links matching the visit order, entries strictly ascending, and each interior
    // key not below the last entry of its subtree.
    if (depth > kMaxDepth) throw TTableFormatError("index tree too deep");
    if (!PageAligned(offset) || offset < kCdxHeaderSize || offset + static_cast<uint64_t>(kCdxPageSize) > end_)
      throw TTableFormatError("index node pointer out of range");
    const size_t page_no = offset / kCdxPageSize;
    if (seen_[page_no]) throw TTableFormatError("index node reached twice");
    seen_[page_no] = true;
    uint8_t page[kCdxPageSize];
    ReadExact(fd_, offset, page, sizeof page, path_);
    const auto node = DecodeNode(offset, s_, page);
    if (node->leaf) {
      if (leaf_depth_ == -1) leaf_depth_ = depth;
      if (depth != leaf_depth_) throw TTableFormatError("leaves at different depths");
      // The first leaf must have no left sibling; every later one must point back at the leaf
      // before, which must point forward at it.
      if (node->left != prev_leaf_ || (prev_leaf_ != -1 && prev_right_ != static_cast<int32_t>(offset)))
        throw TTableFormatError("leaf sibling links broken");
      for (size_t i = 0; i < node->Count(); ++i) {
        const uint8_t* k = node->Key(i);
        // Strictly ascending: a repeated (key, recno) is reported as out of order.
        if (have_last_ && CompareEntries(s_, last_key_.data(), last_recno_, k, node->recnos[i]) >= 0)
          throw TTableFormatError("index keys out of order");
        if (!on_entry(k, node->recnos[i])) throw TTableFormatError("index entry does not fit the table");
        last_key_.assign(k, k + s_.key_len);
        last_recno_ = node->recnos[i];
        have_last_ = true;
      }
      prev_leaf_ = static_cast<int32_t>(offset);
      prev_right_ = node->right;
      return;
    }
    if (node->Count() == 0) throw TTableFormatError("empty interior index node");
    for (size_t i = 0; i < node->Count(); ++i) {
      Visit(node->children[i], depth + 1, on_entry);
      // An interior key reached before any leaf entry also fails, since there is nothing for it to
      // bound.
      if (!have_last_ || CompareEntries(s_, last_key_.data(), last_recno_, node->Key(i), node->recnos[i]) > 0)
        throw TTableFormatError("interior key below its subtree");
    }
  }

  int fd_;
  const std::string& path_;
  uint64_t end_;
  Shape s_;
  std::vector<bool>& seen_;
  // Depth of the first leaf reached; -1 until then.
  int leaf_depth_ = -1;
  int32_t prev_leaf_ = -1;
  int32_t prev_right_ = -1;
  std::vector<uint8_t> last_key_;
  uint32_t last_recno_ = 0;
  bool have_last_ = false;
};

// Marks every page that overlaps [offset, offset + bytes), skipping pages past the bitmap; offset
// 1024 with 600 bytes marks pages 2 and 3.
void MarkSeen(std::vector<bool>& seen, uint64_t offset, uint64_t bytes) {
  for (uint64_t p = offset / kCdxPageSize; p < (offset + bytes + kCdxPageSize - 1) / kCdxPageSize; ++p)
    if (p < seen.size()) seen[p] = true;
}

}  // namespace

// Walks the tag checking its tree. At rest (count_keys), the tag must hold
// one entry per record, each with the key its record gives.
bool TCdxIndex::CheckTree(TCdxTag& tag, uint32_t record_count, bool count_keys, std::vector<bool>& seen,
                          std::string* why) {
  // Without count_keys only record number 0 is refused. With it, a record number above
  // record_count, a key differing from its record's, or an entry count other than record_count
  // fails; since the walk refuses equal (key, recno) pairs and each key must match its record,
  // passing means every record appears exactly once.
  const uint32_t L = tag.KeyLength();
  std::vector<uint8_t> keys;
  if (count_keys) keys = RecordKeys(tag, record_count);
  uint64_t entries = 0;
  std::string mismatch;
  TreeCheck check(fd_, path_, file_end_, ShapeOf(tag), seen);
  const bool ok = check.Run(
      tag.root_,
      [&](const uint8_t* k, uint32_t recno) {
        ++entries;
        if (recno < 1 || (count_keys && recno > record_count)) return false;
        if (count_keys && std::memcmp(k, keys.data() + static_cast<size_t>(recno - 1) * L, L) != 0) {
          mismatch = "tag " + tag.name_ + " holds a key that differs from record " + std::to_string(recno);
          return false;
        }
        return true;
      },
      why);
  if (!ok) {
    // A key mismatch replaces the general message the walk set.
    if (why && !mismatch.empty()) *why = mismatch;
    return false;
  }
  if (count_keys && entries != record_count) {
    if (why) *why = "tag " + tag.name_ + " holds " + std::to_string(entries) + " keys for " +
                    std::to_string(record_count) + " records";
    return false;
  }
  return true;
}

// The tag's key of every record, in record order.
std::vector<uint8_t> TCdxIndex::RecordKeys(const TCdxTag& tag, uint32_t count) {
  // Reads records in batches of about 1 MiB, so a record length of 300 gives 3495 records a read;
  // each key goes to slot recno - 1.
  const uint32_t L = tag.KeyLength(), length = dbf_->RecordLength();
  std::vector<uint8_t> keys(static_cast<size_t>(count) * L);
  const uint32_t batch = std::max<uint32_t>(1, (1u << 20) / length);
  std::vector<uint8_t> records;
  for (uint32_t first = 1; first <= count; first += batch) {
    const uint32_t n = std::min(batch, count - first + 1);
    records.resize(static_cast<size_t>(n) * length);
    dbf_->ReadRange(first, n, records.data());
    for (uint32_t i = 0; i < n; ++i)
      tag.expr_.Evaluate(records.data() + static_cast<size_t>(i) * length,
                         keys.data() + static_cast<size_t>(first - 1 + i) * L);
  }
  return keys;
}

// The directory is a tree like any tag's, with blank-padded names as keys and tag header offsets
// in the record-number field; entries are collected in name order while the walk checks the tree.
bool TCdxIndex::ReadDirectory(std::vector<std::pair<std::string, uint32_t>>& entries, std::vector<bool>& seen,
                              std::string* why) {
  uint8_t head[kCdxPageSize];
  ReadExact(fd_, 0, head, sizeof head, path_);
  const TCdxHeader h = DecodeCdxHeader(TFileBytesReader(head, sizeof head));
  // Any other directory key width is refused.
  if (h.key_length != kDirKeyLength) {
    if (why) *why = "tag directory with a bad key length";
    return false;
  }
  TreeCheck check(fd_, path_, file_end_, kDirShape, seen);
  return check.Run(
      static_cast<uint32_t>(h.root),
      [&](const uint8_t* k, uint32_t offset) {
        std::string name(reinterpret_cast<const char*>(k), kDirKeyLength);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\0')) name.pop_back();
        entries.emplace_back(name, offset);
        // Refuses an empty name, a misaligned offset, one inside the file header, or a tag header
        // that would run past the end of the file.
        return !name.empty() && PageAligned(offset) && offset >= kCdxHeaderSize &&
               offset + static_cast<uint64_t>(kCdxHeaderSize) <= file_end_;
      },
      why);
}

// Reads one tag header. false with why: a tag this engine cannot keep.
// fits := false when the tag does not fit the table (to be rebuilt).
bool TCdxIndex::ReadTag(const std::string& name, uint32_t header_offset, std::string* why, bool* fits) {
  // The tag header is read whole; its key expression text begins one page in and ends at the first
  // zero byte.
  uint8_t head[kCdxHeaderSize];
  ReadExact(fd_, header_offset, head, sizeof head, path_);
  const TFileBytesReader in(head, sizeof head);
  const TCdxHeader h = DecodeCdxHeader(in);
  // Tags with a filter or the unique option are refused outright: false, not a rebuild.
  if (h.options & (kOptFor | kOptUnique)) {
    if (why) *why = "tag " + name + " has a filter or is unique, which this engine does not keep";
    return false;
  }
  // The scan stops at a zero byte or after one page of text.
  size_t len = 0;
  while (len < kCdxPageSize && head[kCdxPageSize + len] != 0) ++len;
  auto tag = std::make_unique<TCdxTag>();
  tag->name_ = name;
  tag->descending_ = h.descending != 0;
  tag->header_offset_ = header_offset;
  tag->root_ = static_cast<uint32_t>(h.root);
  try {
    // An expression that does not compile leaves no tag, yet returns true with fits false, so Open
    // turns to a rebuild.
    tag->expr_ = TKeyExpression::Compile(in.String(kCdxPageSize, len), dbf_->Fields());
  } catch (const TTableFormatError& e) {
    if (why) *why = "tag " + name + ": " + e.what();
    *fits = false;
    return true;
  }
  // Other engines key a lone integer field by its value as a double.
  if (tag->expr_.Type() == TKeyType::Integer && h.key_length == 8) tag->expr_ = tag->expr_.WithDoubleKeys();
  // A disagreeing key length still keeps the tag, with fits false, so its definition survives into
  // the rebuild.
  if (tag->expr_.Length() != h.key_length) {
    if (why) *why = "tag " + name + " has keys of " + std::to_string(h.key_length) + " bytes";
    *fits = false;
  }
  tags_.push_back(std::move(tag));
  return true;
}

namespace {

// Expressions compare without case and blanks ("STR(a,7)+b" is "STR(A, 7) + B").
std::string Canonical(std::string_view expr) {
  // Every blank is dropped wherever it stands, so "A B" and "AB" compare equal.
  std::string out;
  for (char c : expr)
    if (c != ' ') out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Why the tags found differ from the ones the table is opened with; empty
// when every wanted tag is there as defined.
std::string TCdxIndex::DiffersFrom(const std::vector<TTagDef>& wanted) {
  // Only the wanted tags are checked; tags the file has beyond them are no difference.
  for (const TTagDef& d : wanted) {
    const TCdxTag* t = FindTag(d.name);
    if (!t) return "tag " + TagName(d.name) + " is missing";
    if (Canonical(t->expr_.Text()) != Canonical(d.expression) || t->descending_ != d.descending)
      return "tag " + t->name_ + " differs from its definition";
  }
  return {};
}

// What a rebuild writes: the tags the table is opened with, then every
// other tag of the file this engine can keep.
std::vector<TTagDef> TCdxIndex::DefsToRebuild(const std::vector<TTagDef>* wanted) const {
  // Names are compared after TagName, so a wanted "name" and a stored "NAME" count once, the
  // wanted definition winning.
  std::vector<TTagDef> defs = wanted ? *wanted : std::vector<TTagDef>{};
  for (const auto& t : tags_) {
    const bool named =
        std::any_of(defs.begin(), defs.end(), [&](const TTagDef& d) { return TagName(d.name) == t->name_; });
    if (!named) defs.push_back({t->name_, t->expr_.Text(), "", false, t->descending_});
  }
  return defs;
}

// Ok: every tag read and checked. NeedsRebuild: the file is damaged, left mid-change or differs
// from hint, and pending_defs_ holds what Rebuild should write. Failed: the file cannot be opened
// or locked, a tag cannot be kept and no hint says how to rebuild without it, nothing is left to
// build, or a read fails.
TCdxIndex::OpenResult TCdxIndex::Open(const std::string& path, TDbfFile& dbf, const std::vector<TTagDef>* hint,
                                      std::string* error) {
  Close();
  path_ = path;
  dbf_ = &dbf;
  read_only_ = dbf.ReadOnly();
  // An empty hint counts as none.
  if (hint && hint->empty()) hint = nullptr;
  pending_defs_ = hint ? *hint : std::vector<TTagDef>{};
  fd_ = ::open(path.c_str(), (read_only_ ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (fd_ < 0) {
    if (error) *error = "cannot open " + path + ": " + std::strerror(errno);
    return OpenResult::Failed;
  }
  if (!TryWholeFileLock(fd_, dbf.Mode() == TAccessMode::Exclusive)) {
    if (error) *error = "index is in use by another program: " + path;
    ::close(fd_);
    fd_ = -1;
    return OpenResult::Failed;
  }
  std::string why;
  // Leaves the file open and the tags cleared; pending_defs_ becomes the hint plus every tag read
  // so far.
  auto rebuild = [&](const std::string& reason) {
    if (error) *error = reason + " (" + path_ + ")";
    pending_defs_ = DefsToRebuild(hint);
    tags_.clear();
    return pending_defs_.empty() ? OpenResult::Failed : OpenResult::NeedsRebuild;
  };
  try {
    file_end_ = FileSize(fd_, path_);
    if (file_end_ < kCdxHeaderSize) return rebuild("index file too short");
    uint8_t head[kCdxPageSize];
    ReadExact(fd_, 0, head, sizeof head, path_);
    const TCdxHeader h = DecodeCdxHeader(TFileBytesReader(head, sizeof head));
    // Baseline for Refresh's version comparison.
    version_ = h.version;

    // One flag per page, plus one, shared by the directory walk and every tag walk.
    std::vector<bool> seen(file_end_ / kCdxPageSize + 1, false);
    MarkSeen(seen, 0, kCdxHeaderSize);
    std::vector<std::pair<std::string, uint32_t>> entries;
    if (!ReadDirectory(entries, seen, &why)) return rebuild(why);
    bool fits = true;
    std::string unkept;
    for (const auto& [name, offset] : entries) {
      // A second directory entry with a name already read.
      if (FindTag(name)) return rebuild("tag " + name + " listed twice");
      if (!ReadTag(name, offset, &why, &fits)) {
        // Known tags are built anew without it; unknown ones cannot be.
        if (!hint) {
          if (error) *error = why;
          Close();
          return OpenResult::Failed;
        }
        unkept = why;
      }
    }
    if (!unkept.empty()) return rebuild(unkept);
    // why holds the message of the last tag ReadTag found unfit, if any.
    if (!fits) return rebuild(why.empty() ? "index keys do not fit the table" : why);
    if (hint) {
      const std::string differs = DiffersFrom(*hint);
      if (!differs.empty()) return rebuild(differs);
    }
    pending_defs_ = DefsToRebuild(hint);
    // Another process is writing the table now.
    const bool other_writers = !dbf.SoleWriter() && LockedByOthers(dbf.Fd(), kLockWriterByte);
    // An earlier version of ours kept the mark in the header itself.
    const bool marked = MarkPresent() || h.engine_bytes == kCdxWriting;
    // A mark with no other writer about means a change was cut short; with other writers the mark
    // may be theirs, and the trees are checked instead.
    if (marked && !other_writers) return rebuild("index left in the middle of a change");
    // With other writers at work, a key count off by their change in
    // flight is no damage: count only when the table is at rest.
    const TableAtRest rest(dbf, lock_policy_);
    // Keys are counted when nobody else writes, or when the append lock held by rest stops others
    // adding records during the check.
    const bool count_keys = !other_writers || rest.Held();

    // Tag header pages count as seen, so a tree that points into one is caught as reaching a page
    // twice.
    for (const auto& t : tags_) MarkSeen(seen, t->header_offset_, kCdxHeaderSize);
    const uint32_t count = dbf.RecordCount();
    for (const auto& t : tags_)
      if (!CheckTree(*t, count, count_keys, seen, &why)) return rebuild(why);
  } catch (const TTableFormatError& e) {
    // Damage of any kind found while reading leads to a rebuild; other table errors fail the open.
    return rebuild(e.what());
  } catch (const TTableError& e) {
    if (error) *error = e.what();
    Close();
    return OpenResult::Failed;
  }
  // Reached only when every check passed.
  generation_++;
  return OpenResult::Ok;
}

// ---------------------------------------------------------------- build

namespace {

// Writes one tree bottom-up from entries in tag order; returns the root.
uint32_t WriteTree(PageWriter& out, const Shape& s, const uint8_t* keys, const std::vector<uint32_t>& recnos,
                   const std::vector<uint32_t>& order) {
  // Takes entries sorted through order and writes leaves, then each interior level above, every
  // level's pages back to back from out.Next(), so offsets and sibling links are known before
  // writing. A single node at a level becomes the root; no entries at all give one empty root
  // leaf.
  const uint32_t L = s.key_len;
  using Node = TCdxIndex::Node;
  std::vector<Node> level;

  // Leaves, each packed as full as it goes.
  {
    Node cur;
    cur.key_len = L;
    uint32_t max_recno = 0;
    size_t text = 0;
    for (uint32_t idx : order) {
      const uint8_t* k = keys + static_cast<size_t>(idx) * L;
      const uint32_t r = recnos[idx];
      const uint32_t trail = TrailCount(k, L, s.pad);
      // Same packing as PackedLeafSize, grown one entry at a time so each leaf is filled as far as
      // it goes.
      const uint32_t dup = cur.Count() ? std::min(CommonPrefix(cur.LastKey(), k, L), L - trail) : 0;
      const uint32_t m = std::max(max_recno, r);
      const size_t size = (cur.Count() + 1) * LayoutFor(L, m).info_bytes + text + (L - dup - trail);
      // An empty leaf always takes the entry, so a key too large for any leaf reaches EncodeNode
      // and throws.
      if (cur.Count() && size > kLeafArea) {
        level.push_back(std::move(cur));
        cur = Node();
        cur.key_len = L;
        max_recno = r;
        // The new leaf's first entry borrows no prefix, so its text is the key minus its trail.
        text = L - trail;
      } else {
        max_recno = m;
        text += L - dup - trail;
      }
      cur.InsertAt(cur.Count(), k, r);
    }
    level.push_back(std::move(cur));
  }

  // Interior nodes are filled to the fixed capacity kInteriorArea / (key_len + 8).
  const size_t per_interior = kInteriorArea / (L + 8);
  for (;;) {
    const uint64_t first = out.Next();
    for (size_t i = 0; i < level.size(); ++i) {
      level[i].offset = static_cast<uint32_t>(first + i * kCdxPageSize);
      level[i].left = i ? static_cast<int32_t>(level[i - 1].offset) : -1;
      level[i].right = i + 1 < level.size() ? static_cast<int32_t>(first + (i + 1) * kCdxPageSize) : -1;
      level[i].root = level.size() == 1;
      uint8_t page[kCdxPageSize];
      if (!EncodeNode(level[i], s, page)) throw TTableError("index node overfull while building");
      out.Put(page, sizeof page);
    }
    if (level.size() == 1) return level[0].offset;
    std::vector<Node> up;
    for (size_t i = 0; i < level.size(); i += per_interior) {
      Node n;
      n.leaf = false;
      n.key_len = L;
      for (size_t j = i; j < std::min(level.size(), i + per_interior); ++j)
        n.InsertAt(n.Count(), level[j].LastKey(), level[j].LastRecno(), level[j].offset);
      up.push_back(std::move(n));
    }
    level = std::move(up);
  }
}

// Header with the given root and version; the key expression text sits one page in and stays
// zero-terminated by the memset, and its length counts that terminator.
void FillHeader(uint8_t* head, uint32_t root, uint32_t key_len, uint8_t options, bool descending,
                const std::string& expr, uint32_t version) {
  std::memset(head, 0, kCdxHeaderSize);
  TFileBytesWriter out(head, kCdxHeaderSize);
  TCdxHeader h{};
  h.root = static_cast<int32_t>(root);
  h.free_list = -1;
  h.version = version;
  h.key_length = static_cast<uint16_t>(key_len);
  h.options = options;
  h.signature = 1;
  h.descending = descending ? 1 : 0;
  h.key_expr_length = static_cast<uint16_t>(expr.size() + 1);
  h.for_expr_length = 1;
  h.total_expr_length = static_cast<uint16_t>(h.key_expr_length + h.for_expr_length);
  EncodeCdxHeader(h, out);
  out.Bytes(kCdxPageSize, expr.data(), expr.size());
}

}  // namespace

// Checks every definition before closing anything, so a bad definition leaves the current index
// open. Then rewrites the file under the table's append lock and the index lock: each tag's header
// placeholder and tree, then the directory, the tag headers and finally the file header.
bool TCdxIndex::Build(const std::string& path, TDbfFile& dbf, const std::vector<TTagDef>& defs, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (dbf.ReadOnly()) return fail("table is open read-only: " + dbf.Path());
  if (defs.empty()) return fail("an index needs at least one tag");
  std::vector<std::unique_ptr<TCdxTag>> tags;
  for (const TTagDef& d : defs) {
    const std::string name = TagName(d.name);
    if (name.empty()) return fail("a tag needs a name");
    if (!d.filter.empty() || d.unique) return fail("tag " + d.name + ": filters and unique tags are not supported");
    for (const auto& t : tags)
      if (t->name_ == name) return fail("duplicate tag name " + d.name);
    auto tag = std::make_unique<TCdxTag>();
    tag->name_ = name;
    tag->descending_ = d.descending;
    try {
      tag->expr_ = TKeyExpression::Compile(d.expression, dbf.Fields());
    } catch (const TTableFormatError& e) {
      return fail("tag " + d.name + ": " + e.what());
    }
    tags.push_back(std::move(tag));
  }
  // Taken before Close; the new header moves the version one past it so other readers notice the
  // rebuild.
  const uint32_t old_version = version_;
  const bool shared = !dbf.SoleWriter();
  Close();
  path_ = path;
  dbf_ = &dbf;
  read_only_ = false;
  pending_defs_ = defs;
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) return fail("cannot create " + path + ": " + std::strerror(errno));
  if (!TryWholeFileLock(fd_, dbf.Mode() == TAccessMode::Exclusive)) {
    ::close(fd_);
    fd_ = -1;
    return fail("index is in use by another program: " + path);
  }
  try {
    const TableAtRest rest(dbf, lock_policy_);
    // Building needs the records unchanging for the whole pass.
    if (!rest.Held()) throw TTableError("table is busy with another writer: " + dbf.Path());
    const IndexChange lock(fd_, shared, path_, lock_policy_);
    // Every key of every tag, computed in one pass over the records.
    const uint32_t count = dbf.RecordCount();
    std::vector<std::vector<uint8_t>> keys(tags.size());
    for (size_t t = 0; t < tags.size(); ++t) keys[t].resize(static_cast<size_t>(count) * tags[t]->KeyLength());
    const uint32_t batch = std::max<uint32_t>(1, (1u << 20) / dbf.RecordLength());
    std::vector<uint8_t> records;
    for (uint32_t first = 1; first <= count; first += batch) {
      const uint32_t n = std::min(batch, count - first + 1);
      records.resize(static_cast<size_t>(n) * dbf.RecordLength());
      dbf.ReadRange(first, n, records.data());
      for (uint32_t i = 0; i < n; ++i)
        for (size_t t = 0; t < tags.size(); ++t)
          tags[t]->expr_.Evaluate(records.data() + static_cast<size_t>(i) * dbf.RecordLength(),
                                  keys[t].data() + static_cast<size_t>(first - 1 + i) * tags[t]->KeyLength());
    }
    std::vector<uint32_t> recnos(count);
    // Record numbers run from 1.
    std::iota(recnos.begin(), recnos.end(), 1u);

    // Marked as being written first: a build cut short is found and done
    // again.
    SetMark();
    uint8_t head[kCdxHeaderSize];
    // The file header goes first with root 0 and the new version; the real directory root is
    // written only at the end.
    FillHeader(head, 0, kDirKeyLength, kOptCompact | kOptCompound | kOptDirectory, false, "", old_version + 1);
    WriteExact(fd_, 0, head, sizeof head, path_);
    PageWriter out(fd_, path_, kCdxHeaderSize);
    std::vector<std::pair<std::string, uint32_t>> directory;
    for (size_t t = 0; t < tags.size(); ++t) {
      TCdxTag& tag = *tags[t];
      const Shape s = ShapeOf(tag);
      // Each tag header starts as a blank placeholder in the page stream, filled in after the
      // flush.
      tag.header_offset_ = static_cast<uint32_t>(out.Next());
      std::vector<uint8_t> blank(kCdxHeaderSize, 0);
      out.Put(blank.data(), blank.size());
      std::vector<uint32_t> order(count);
      std::iota(order.begin(), order.end(), 0u);
      const uint8_t* k = keys[t].data();
      // Ties go by record number, index + 1, matching the order CompareEntries keeps in the pages.
      std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        return CompareEntries(s, k + static_cast<size_t>(a) * s.key_len, a + 1, k + static_cast<size_t>(b) * s.key_len,
                              b + 1) < 0;
      });
      tag.root_ = WriteTree(out, s, k, recnos, order);
      // Frees this tag's keys before the next tree is sorted.
      std::vector<uint8_t>().swap(keys[t]);
      directory.emplace_back(tag.name_, tag.header_offset_);
    }
    // Directory entries go in name order, as a tree needs.
    std::sort(directory.begin(), directory.end());
    std::vector<uint8_t> dir_keys;
    std::vector<uint32_t> dir_offsets;
    for (const auto& [name, offset] : directory) {
      std::string k = name;
      k.resize(kDirKeyLength, ' ');
      dir_keys.insert(dir_keys.end(), k.begin(), k.end());
      dir_offsets.push_back(offset);
    }
    std::vector<uint32_t> dir_order(directory.size());
    std::iota(dir_order.begin(), dir_order.end(), 0u);
    const uint32_t dir_root = WriteTree(out, kDirShape, dir_keys.data(), dir_offsets, dir_order);
    // Flushed before the tag headers are written directly, so no buffered blank placeholder can
    // land on them later.
    out.Flush();
    for (const auto& tag : tags) {
      FillHeader(head, tag->root_, tag->KeyLength(), kOptCompact | kOptCompound, tag->descending_,
                 tag->expr_.Text(), 0);
      WriteExact(fd_, tag->header_offset_, head, sizeof head, path_);
    }
    file_end_ = out.Next();
    // Drops whatever an older, longer file had past the new end.
    if (::ftruncate(fd_, static_cast<off_t>(file_end_)) != 0)
      throw TTableError("cannot truncate " + path_ + ": " + std::strerror(errno));
    version_ = old_version + 1;
    FillHeader(head, dir_root, kDirKeyLength, kOptCompact | kOptCompound | kOptDirectory, false, "", version_);
    // The file header, now pointing at the directory, is the last write before the mark goes.
    WriteExact(fd_, 0, head, sizeof head, path_);
    ClearMark();
  } catch (const TTableError& e) {
    // SetMark here does not set marked_, so this Close keeps the mark file and the next Open
    // rebuilds.
    Close();
    return fail(e.what());
  }
  tags_ = std::move(tags);
  // tags_ ends up in name order whatever order defs had.
  std::sort(tags_.begin(), tags_.end(), [](const auto& a, const auto& b) { return a->name_ < b->name_; });
  ClearCache();
  // The table is flagged as indexed only after a complete build.
  dbf.SetIndexFlag(true);
  return true;
}

bool TCdxIndex::Rebuild(std::string* error) {
  if (!dbf_) {
    if (error) *error = "index is not open";
    return false;
  }
  // After an Open that asked for a rebuild, tags_ is empty and pending_defs_ holds the
  // definitions; otherwise the open tags are rebuilt as they stand.
  const std::vector<TTagDef> defs = tags_.empty() ? pending_defs_ : TagDefs();
  return Build(path_, *dbf_, defs, error);
}
