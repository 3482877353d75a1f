#pragma once
// The compound index file (.cdx) of a table: a tag directory and one B+tree
// per tag in 512-byte nodes, leaves in the compressed (compact) form. Keys
// are kept in the pages ordered by their bytes, equal keys by record number;
// a descending tag is the same tree walked backwards.
//
// Nodes are kept decoded in memory once read; every change writes the
// nodes it touched before the call returns. The first change after opening
// marks the file as being written (a file NAME.cdx.dirty beside it; no byte
// of the index itself), a clean close clears the mark: a file found marked
// (with no other writer at work) was left by a killed writer and is
// rebuilt, as is one whose trees are not sound, do not hold one key per
// record, or hold a key that differs from its record's.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "xbase/DbfFile.h"
#include "xbase/KeyExpression.h"
#include "xbase/TableFormat.h"

// One tag as an index is created with. Filters and unique tags are not
// supported (no table uses them); the fields are kept for the definition
// lists of the tables.
struct TTagDef {
  std::string name{};
  std::string expression{};
  std::string filter{};
  bool unique = false;
  bool descending = false;
};

class TCdxTag {
 public:
  const std::string& Name() const { return name_; }
  const TKeyExpression& Expression() const { return expr_; }
  uint32_t KeyLength() const { return expr_.Length(); }
  TKeyType KeyType() const { return expr_.Type(); }
  bool Descending() const { return descending_; }

 private:
  friend class TCdxIndex;
  std::string name_;
  TKeyExpression expr_;
  bool descending_ = false;
  uint32_t header_offset_ = 0;
  uint32_t root_ = 0;
};

// A place in a tag: a leaf node and an entry in it; invalid past either end.
struct TCdxCursor {
  uint32_t leaf = 0;
  int index = -1;
  uint32_t recno = 0;  // the entry's record number, set by every move
  bool Valid() const { return index >= 0; }
};

class TCdxIndex {
 public:
  enum class OpenResult { Ok, NeedsRebuild, Failed };

  TCdxIndex();
  ~TCdxIndex();
  TCdxIndex(const TCdxIndex&) = delete;
  TCdxIndex& operator=(const TCdxIndex&) = delete;

  // Opens an existing index of the table and checks it. NeedsRebuild: the
  // file is unsound, was left mid-change, or does not fit the table; what
  // Rebuild then builds is kept: the hint's tags (the ones the table is
  // opened with) and every other tag of the file this engine can keep.
  // With a hint, a file that lacks one of its tags (or defines it
  // otherwise) or holds a tag this engine cannot keep (a filter, unique)
  // needs a rebuild too. Failed: the file cannot be used at all (reason in
  // error).
  OpenResult Open(const std::string& path, TDbfFile& dbf, const std::vector<TTagDef>* hint, std::string* error);
  // Writes a complete index of the tags over the table's records,
  // replacing the file; the index is then open.
  bool Build(const std::string& path, TDbfFile& dbf, const std::vector<TTagDef>& tags, std::string* error);
  // Build again with the tags the index has.
  bool Rebuild(std::string* error);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }

  size_t TagCount() const { return tags_.size(); }
  TCdxTag& Tag(size_t i) { return *tags_[i]; }
  // The tag whose name matches without case, or null. Tag names have at
  // most 10 characters: a longer name stands for its first 10.
  TCdxTag* FindTag(std::string_view name);
  std::vector<TTagDef> TagDefs() const;

  // Navigation. Each returns false (and an invalid cursor) past the end.
  bool First(TCdxTag& tag, TCdxCursor& at);
  bool Last(TCdxTag& tag, TCdxCursor& at);
  bool Next(TCdxTag& tag, TCdxCursor& at);
  bool Prev(TCdxTag& tag, TCdxCursor& at);
  // Places the cursor on the first entry (in tag order) whose key begins
  // with the given bytes or follows them; true when it begins with them.
  bool Seek(TCdxTag& tag, std::string_view key_prefix, TCdxCursor& at);
  // Places the cursor on the entry (key, recno) or the one after it.
  bool SeekEntry(TCdxTag& tag, std::string_view key, uint32_t recno, TCdxCursor& at);
  std::string KeyAt(TCdxTag& tag, const TCdxCursor& at);
  uint32_t RecnoAt(TCdxTag& tag, const TCdxCursor& at);

  // Changes, written through. Remove is false when the entry is missing.
  void Insert(TCdxTag& tag, std::string_view key, uint32_t recno);
  // Node writes wait in memory (readers here see them) until FlushWrites or
  // Close: one write per changed page per batch rather than per key. A
  // killed writer leaves the file behind its table, but also leaves the
  // being-written mark (set at the first change, cleared at Close), so the
  // next open rebuilds it.
  void SetWritesDeferred(bool on);
  void FlushWrites();
  // Marks the file as out of step with its table: the next open rebuilds it.
  void MarkOutOfStep();
  bool Remove(TCdxTag& tag, std::string_view key, uint32_t recno);

  // How long changes wait for the locks of other writers of the table.
  void SetLockPolicy(const TLockPolicy& policy) { lock_policy_ = policy; }

  // While others may write the file: notices their changes (the
  // generation then moves on).
  void Sync() { Refresh(); }
  // Moves on whenever the trees change (or another writer changed them):
  // cursors taken before then must be placed again.
  uint64_t Generation() const { return generation_; }

  struct Node;  // a decoded node (inside the module only)

 private:
  struct PathStep {
    uint32_t offset;
    int index;
  };

  void Refresh();
  void ClearCache();
  Node& Load(TCdxTag& tag, uint32_t offset);
  std::unique_ptr<Node> Decode(uint32_t offset, uint32_t key_len, uint8_t pad, const uint8_t* page) const;
  void ReadPage(uint32_t offset, uint8_t* page) const;
  bool TryWriteNode(const TCdxTag& tag, Node& node);  // false: does not fit
  void WriteNode(const TCdxTag& tag, Node& node);
  void LayOutChanged();
  uint32_t AllocatePage();
  std::string MarkPath() const;
  bool MarkPresent() const;
  void SetMark();
  void ClearMark();
  void BeginChange();
  void EndChange();
  void BumpVersion();
  void WriteRoot(TCdxTag& tag, uint32_t root);
  int Compare(const TCdxTag& tag, const uint8_t* a, uint32_t ra, const uint8_t* b, uint32_t rb) const;
  int LowerBound(const TCdxTag& tag, const Node& node, const uint8_t* key, uint32_t recno) const;
  uint32_t Descend(TCdxTag& tag, const uint8_t* key, uint32_t recno, std::vector<PathStep>* path);
  bool SettleForward(TCdxTag& tag, TCdxCursor& at);
  bool SettleBackward(TCdxTag& tag, TCdxCursor& at);
  // Moves in page order (ascending keys), whatever the tag's direction.
  bool PageFirst(TCdxTag& tag, TCdxCursor& at);
  bool PageLast(TCdxTag& tag, TCdxCursor& at);
  bool StepBack(TCdxTag& tag, TCdxCursor& at);  // from past the end: the last entry
  bool PageSeek(TCdxTag& tag, const uint8_t* prefix, size_t length, bool inclusive, TCdxCursor& at);
  void FixParents(TCdxTag& tag, std::vector<PathStep>& path, uint32_t child, uint32_t new_right);
  uint32_t SplitNode(TCdxTag& tag, Node& node);
  void Unlink(TCdxTag& tag, Node& node);
  void RemoveAt(TCdxTag& tag, std::vector<PathStep>& path, Node& leaf, size_t index);
  bool CheckTree(TCdxTag& tag, uint32_t record_count, bool count_keys, std::vector<bool>& seen, std::string* why);
  bool ReadDirectory(std::vector<std::pair<std::string, uint32_t>>& entries, std::vector<bool>& seen,
                     std::string* why);
  bool ReadTag(const std::string& name, uint32_t header_offset, std::string* why, bool* fits);
  std::vector<uint8_t> RecordKeys(const TCdxTag& tag, uint32_t count);
  std::string DiffersFrom(const std::vector<TTagDef>& wanted);
  std::vector<TTagDef> DefsToRebuild(const std::vector<TTagDef>* wanted) const;

  int fd_ = -1;
  std::string path_;
  TDbfFile* dbf_ = nullptr;
  bool read_only_ = false;
  bool marked_ = false;       // this writer has set the being-written mark
  bool in_change_ = false;    // a change has begun and not finished
  TLockPolicy lock_policy_{100, 10};
  uint32_t version_ = 0;
  uint64_t file_end_ = 0;
  uint64_t generation_ = 0;
  std::vector<std::unique_ptr<TCdxTag>> tags_;
  std::vector<TTagDef> pending_defs_;  // what Rebuild builds after a failed check
  // Decoded nodes by page number (offset / 512).
  std::vector<std::unique_ptr<Node>> cache_;
  size_t cached_nodes_ = 0;
  bool deferred_ = false;
  std::map<uint32_t, std::array<uint8_t, kCdxPageSize>> pending_;  // deferred pages by offset
  std::vector<std::pair<uint32_t, uint8_t>> changed_;  // deferred nodes not laid out yet: offset, pad byte
  Node* Cached(uint32_t offset) const;
  Node& Keep(std::unique_ptr<Node> node);
  void Forget(uint32_t offset);
};
