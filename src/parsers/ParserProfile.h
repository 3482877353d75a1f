#pragma once
// The parsers' timed blocks, kept in the common Profiles table when there is
// one (its "Profile?" switch decides whether passes are timed at all).
#include <string>

#include "store/CommonTablesCB.h"

class TParserProfile {
 public:
  explicit TParserProfile(std::string block) : block_(std::move(block)) {}
  void Reset() const {
    if (TProfileTable* p = Table()) p->ResetBlock(block_);
  }
  void Start() const {
    if (TProfileTable* p = Table(); p && p->ProfilingEnabled()) p->StartBlock(block_);
  }
  void Stop() const {
    if (TProfileTable* p = Table(); p && p->ProfilingEnabled()) p->StopBlock(block_);
  }

 private:
  static TProfileTable* Table() {
    TFormCommonTables* c = CommonTables();
    return c ? c->Profiles() : nullptr;
  }
  std::string block_;
};

// Times one pass of a block for the scope's life.
class TProfilePass {
 public:
  explicit TProfilePass(const TParserProfile& p) : p_(p) { p_.Start(); }
  ~TProfilePass() { p_.Stop(); }
  TProfilePass(const TProfilePass&) = delete;
  TProfilePass& operator=(const TProfilePass&) = delete;

 private:
  const TParserProfile& p_;
};
