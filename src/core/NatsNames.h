#pragma once
// What the server's NATS stream looks like on the wire, for the publisher
// and for every reader of the stream: its default name, its subjects and
// the headers each message carries.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/Tick2Record.h"

typedef struct __natsMsg natsMsg;

namespace nats_names {
inline constexpr const char* kStream = "TICKORA";
inline constexpr const char* kAllSubjects = "tickora.>";
inline constexpr const char* kSeqNo = "Tickora-SeqNo";  // the record's SeqNo
inline constexpr const char* kDay = "Tickora-Day";      // yyyymmdd of the trading day
inline constexpr const char* kPrev = "Tickora-Prev";    // the SeqNo published before it
// On the open/high/low records a broadcast frame leads with: they are not in
// the SeqNo chain, and their SeqNo is the one they follow.
inline constexpr const char* kSynthetic = "Tickora-Synthetic";
inline constexpr const char* kSyntheticOhl = "ohl";
inline constexpr const char* kMsgId = "Nats-Msg-Id";
// The last token of a batch message's subject, "tickora.<exchange letter>.batch".
inline constexpr std::string_view kBatch = "batch";
}  // namespace nats_names

// One record of a batch message's body, which is a run of these: the
// record's SeqNo, then the record. In a batch, Tickora-SeqNo names the last
// SeqNo and Tickora-Prev the one published before the first.
#pragma pack(push, 1)
struct NatsBatchEntry {
  uint8_t SeqNoLE[4];
  Tick2 Record;
};
#pragma pack(pop)
static_assert(sizeof(NatsBatchEntry) == 28);

// "tickora.<exchange letter>.<scrip number>.<kind label>", each token kept to
// letters, digits, '-' and '_'.
std::string NatsSubject(const Tick2& t);
// The same into out, reusing its storage.
void NatsSubject(const Tick2& t, std::string& out);

// "tickora.<exchange letter>.batch" into out.
void NatsBatchSubject(char exchange, std::string& out);
bool IsNatsBatchSubject(std::string_view subject);
void AppendNatsBatchEntry(std::vector<uint8_t>& body, int32_t seq, const Tick2& t);
struct NatsBatchRecord {
  int32_t seq;
  Tick2 record;
};
// The body's entries; nullopt when it is not a whole number of them.
std::optional<std::vector<NatsBatchRecord>> DecodeNatsBatch(std::span<const uint8_t> body);

// The whole number in the message's header `name`; -1 when the header is
// missing or holds anything else.
int64_t NatsHeaderInt(natsMsg* msg, const char* name);
