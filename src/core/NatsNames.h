#pragma once
// What the server's NATS stream looks like on the wire, for the publisher
// and for every reader of the stream: its default name, its subjects and
// the headers each message carries.
#include <cstdint>
#include <string>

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
}  // namespace nats_names

// "tickora.<exchange letter>.<scrip number>.<kind label>", each token kept to
// letters, digits, '-' and '_'.
std::string NatsSubject(const Tick2& t);
// The same into out, reusing its storage.
void NatsSubject(const Tick2& t, std::string& out);

// The whole number in the message's header `name`; -1 when the header is
// missing or holds anything else.
int64_t NatsHeaderInt(natsMsg* msg, const char* name);
