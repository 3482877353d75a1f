// Subjects built from records that may come from outside (pushed ticks), and
// URLs shown to the operator without their passwords.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "core/NatsPublisher.h"

namespace {

// Writes side and level only for kind 'Q', so records of other kinds keep whatever InitTick2 put
// in those bytes.
Tick2 Record(char exchange, int32_t scrip, char kind, uint8_t side = 0, uint8_t level = 0) {
  Tick2 t;
  InitTick2(t, exchange);
  t.SetScripNo(scrip);
  t.Kind = kind;
  if (kind == 'Q') {
    t.SetU8(tick2::kQSide, side);
    t.SetU8(tick2::kQLevel, level);
  }
  return t;
}

struct SubjectCase {
  Tick2 record;
  const char* subject;
};

// The cases show the subject as prefix, exchange, scrip number and a last token: the kind itself,
// the side and level for 'Q' ("B3"), or "Q2" for kind '2'. A negative scrip number keeps its minus
// sign.
TEST(NatsSubject, OneTokenPerPartWithNothingThatSplitsOrWildcardsIt) {
  const SubjectCase cases[] = {
      {Record('N', 22, 'T'), "tickora.N.22.T"},
      {Record('F', 35001, 'Q', 'B', 3), "tickora.F.35001.B3"},
      {Record('M', 7, '2'), "tickora.M.7.Q2"},
      {Record('B', -5, 'P'), "tickora.B.-5.P"},
      // Bytes that would end, split or widen a subject become '_'.
      {Record('.', 1, '>'), "tickora._.1._"},
      {Record('*', 1, ' '), "tickora._.1._"},
      {Record('\0', 1, 'Q', '.', 1), "tickora._.1._1"},
  };
  // Each record is compared against its expected subject on its own, so one failing row does not
  // hide the others.
  for (const auto& c : cases) EXPECT_EQ(NatsSubject(c.record), c.subject);
}

// The batch subject puts "batch" where the scrip and kind tokens would be. Recognition needs the
// last dot-separated token to be exactly "batch", so "batches" is rejected, and so are a bare
// "batch" and an empty string.
TEST(NatsBatch, SubjectPerExchangeAndRecognisedByItsLastToken) {
  std::string subject;
  NatsBatchSubject('N', subject);
  EXPECT_EQ(subject, "tickora.N.batch");
  NatsBatchSubject('.', subject);
  EXPECT_EQ(subject, "tickora._.batch");
  const std::pair<const char*, bool> cases[] = {
      {"tickora.N.batch", true}, {"tickora.N.22.T", false}, {"tickora.N.batches", false}, {"batch", false}, {"", false},
  };
  for (const auto& [text, batch] : cases) EXPECT_EQ(IsNatsBatchSubject(text), batch) << text;
}

// The second entry uses the lowest int32 as its sequence number, which checks that the extreme
// value survives the round trip next to the record bytes.
TEST(NatsBatch, BodyReadsBackEntryByEntryAndOnlyWhole) {
  const Tick2 a = Record('N', 22, 'T'), b = Record('F', 35001, 'Q', 'B', 3);
  std::vector<uint8_t> body;
  AppendNatsBatchEntry(body, 7, a);
  AppendNatsBatchEntry(body, -2147483647 - 1, b);
  // Each entry is one fixed-size NatsBatchEntry and the body has no header, so two appends give
  // exactly twice that size.
  ASSERT_EQ(body.size(), 2 * sizeof(NatsBatchEntry));
  // The first byte being 7 shows the sequence number is stored first, with its low byte first.
  EXPECT_EQ(body[0], 7);  // SeqNo little-endian first
  const auto back = DecodeNatsBatch(body);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].seq, 7);
  EXPECT_EQ(std::memcmp((*back)[0].record.Bytes(), a.Bytes(), tick2::kSize), 0);
  EXPECT_EQ((*back)[1].seq, INT32_MIN);
  EXPECT_EQ(std::memcmp((*back)[1].record.Bytes(), b.Bytes(), tick2::kSize), 0);
  // A body cut anywhere but between entries, or empty, is not a batch.
  for (size_t cut : {size_t{0}, size_t{1}, size_t{27}, size_t{29}, body.size() - 1})
    EXPECT_FALSE(DecodeNatsBatch(std::span<const uint8_t>(body).first(cut)).has_value()) << cut;
}

// Everything between the scheme and '@' is replaced by "***", whether it is user:password or a
// single token. In a comma-separated list each server is redacted on its own. A URL with no '@'
// passes through unchanged.
TEST(NatsUrl, CredentialsLeftOut) {
  const std::pair<const char*, const char*> cases[] = {
      {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
      {"nats://user:pw@host:4222", "nats://***@host:4222"},
      {"tls://tok@host", "tls://***@host"},
      {"a:b@host:1,nats://c:d@other:2", "***@host:1,nats://***@other:2"},
      {"", ""},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(RedactedUrl(url), shown) << url;
}

// Splits on commas, trims the spaces around each entry and drops empty entries, so " , " and ""
// both give no servers. Credentials stay in the returned URLs.
TEST(NatsUrl, EveryServerOfAListWithoutTheSpacesAroundIt) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"nats://127.0.0.1:4222", {"nats://127.0.0.1:4222"}},
      {"nats://a:1,nats://b:2, nats://c:3 ", {"nats://a:1", "nats://b:2", "nats://c:3"}},
      {"nats://u:p@a:1,,b:2,", {"nats://u:p@a:1", "b:2"}},
      {" , ", {}},
      {"", {}},
  };
  for (const auto& [list, urls] : cases) EXPECT_EQ(NatsServerUrls(list), urls) << list;
}

}  // namespace
