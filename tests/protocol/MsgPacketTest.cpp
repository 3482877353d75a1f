#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/FrameFixtures.h"
#include "protocol/MsgPacket.h"

namespace {

TEST(MsgPacket, PackLaysOutTheFrameFieldByField) {
  TMsgPacket packet;
  EXPECT_EQ(packet.kind, 'I');
  EXPECT_EQ(packet.name_length, 4);

  const Bytes frame = packet.Pack('R', "protocol.subscribe.add.", 901, AsBytes("bcast.ticks."));
  EXPECT_EQ(packet.kind, 'Z');
  ASSERT_EQ(frame.size(), 23u + 12u + 14u);
  EXPECT_EQ(frame[0], '#');
  EXPECT_EQ(frame[1], 'Z');
  EXPECT_EQ(frame[2], 23);
  const Bytes name_field(frame.begin() + 3, frame.begin() + 26);
  EXPECT_EQ(name_field, Complemented("protocol.subscribe.add."));
  EXPECT_EQ(frame, NamedFrame("protocol.subscribe.add.", "bcast.ticks.", 901).Encode());
}

TEST(MsgPacket, PackedFramesComeBackAsTheyWereSent) {
  struct Case {
    std::string name, body;
    char format;
    SeqNo seq;
    size_t frame_size;
  };
  const std::string long_name(300, 'n');
  const std::vector<Case> cases = {
      {"abc.", "", 'R', 0, 14 + 4},
      {"", "", 'R', 1, 14},
      {"bcast.ticks.r.17", std::string(1000, '\x07'), 'R', -5, 14 + 16 + 1000},
      {"ticks.reply.scrip.trades.2885", "\x01\x02", 'L', 2147483647, 14 + 29 + 2},
      {long_name, "x", 'R', 3, 14 + 255 + 1},
  };
  TMsgPacket packet;
  RecordingProcessor reader(/*decompress=*/false);
  for (const Case& c : cases) {
    const Bytes frame = packet.Pack(c.format, c.name, c.seq, AsBytes(c.body));
    EXPECT_EQ(frame.size(), c.frame_size) << c.name;
    reader.Receive(frame);
  }
  ASSERT_EQ(reader.got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Delivered& d = reader.got[i];
    EXPECT_EQ(d.name, cases[i].name.substr(0, 255));
    EXPECT_EQ(d.kind, 'Z');
    EXPECT_EQ(d.format, cases[i].format);
    EXPECT_EQ(d.seq, cases[i].seq);
    EXPECT_EQ(d.data, ToBytes(cases[i].body));
    EXPECT_EQ(d.data_length, static_cast<int32_t>(cases[i].body.size()));
  }
  EXPECT_EQ(reader.processor.RejectedBytes(), 0);
}

TEST(MsgPacket, ReceiverDerivesTheNameFromEachKind) {
  struct Case {
    uint8_t kind;
    Bytes name_field;
    std::string name;
    int32_t number;
  };
  const std::vector<Case> cases = {
      {'Z', Complemented("protocol.subscribe.add."), "protocol.subscribe.add.", 0},
      {'S', ToBytes("Plain.Name."), "Plain.Name.", 0},
      {'I', {0xD2, 0x04, 0x00, 0x00}, "1234", 1234},
      {'I', {0xFB, 0xFF, 0xFF, 0xFF}, "-5", -5},
      {'N', ToBytes("whatever"), "NoId", 0},
      {'T', ToBytes(""), "NoId", 0},
  };
  RecordingProcessor reader;
  for (const Case& c : cases) {
    RawFrame f;
    f.kind = c.kind;
    f.name_field = c.name_field;
    f.data = ToBytes("body");
    reader.Receive(f.Encode());
  }
  ASSERT_EQ(reader.got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(reader.got[i].kind, static_cast<char>(cases[i].kind));
    EXPECT_EQ(reader.got[i].name, cases[i].name);
    EXPECT_EQ(reader.got[i].number, cases[i].number);
    EXPECT_EQ(reader.got[i].data, ToBytes("body"));
  }
}

TEST(MsgPacket, FormatByteZeroIsReadAsRawAndOthersPassAsTheyAre) {
  RecordingProcessor reader(/*decompress=*/false);
  for (uint8_t format : {uint8_t{0}, uint8_t{'R'}, uint8_t{'Q'}}) {
    RawFrame f = NamedFrame("f.", "xyz");
    f.format = format;
    reader.Receive(f.Encode());
  }
  ASSERT_EQ(reader.got.size(), 3u);
  EXPECT_EQ(reader.got[0].format, 'R');
  EXPECT_EQ(reader.got[1].format, 'R');
  EXPECT_EQ(reader.got[2].format, 'Q');
}

TEST(MsgPacket, EmptyBodyIsDeliveredWithLengthZero) {
  RecordingProcessor reader;
  const Bytes frame = TMsgPacket().Pack('R', "protocol.address.", 3, {});
  EXPECT_EQ(frame.size(), 14u + 17u);
  reader.Receive(frame);
  ASSERT_EQ(reader.got.size(), 1u);
  EXPECT_EQ(reader.got[0].data_length, 0);
  EXPECT_TRUE(reader.got[0].data.empty());
  EXPECT_EQ(reader.got[0].seq, 3);
}

// Streams with damage in front of, between and inside frames: what gets
// through and how many bytes are counted as rejected.
TEST(MsgPacket, ReceiverResynchronisesByteByByte) {
  const Bytes a = NamedFrame("a.", "first", 1).Encode();
  const Bytes b = NamedFrame("b.", "second", 2).Encode();
  const Bytes garbage10 = ToBytes("0123456789");
  RawFrame bad_end = NamedFrame("x.", "lost", 9);
  bad_end.end = '!';
  RawFrame bad_body_end = NamedFrame("x.", "lost", 9);
  bad_body_end.body_end = '%';
  RawFrame negative = NamedFrame("n.", "");
  negative.data_length = -1;
  RawFrame integer_kind_wrong_length;
  integer_kind_wrong_length.kind = 'I';
  integer_kind_wrong_length.name_field = {1, 0};
  // "#S", empty name: the data length is then read from the next frame's
  // first bytes (negative, as a complemented name byte is >= 0x80).
  const Bytes false_header = {'#', 'S', 0};

  struct Case {
    std::string what;
    Bytes stream;
    std::vector<std::string> names;
    int64_t rejected;
  };
  const std::vector<Case> cases = {
      {"clean pair", Concat({a, b}), {"a.", "b."}, 0},
      {"garbage before", Concat({garbage10, a}), {"a."}, 10},
      {"garbage between", Concat({a, garbage10, b}), {"a.", "b."}, 10},
      {"wrong end marker", Concat({bad_end.Encode(), b}), {"b."}, 0},
      {"wrong body end marker", Concat({a, bad_body_end.Encode(), b}), {"a.", "b."}, 0},
      {"hash then X", Concat({ToBytes("#X"), a}), {"a."}, 2},
      {"lone hash", Concat({ToBytes("#"), a}), {"a."}, 1},
      {"negative length", Concat({negative.Encode(), a}), {"a."}, static_cast<int64_t>(negative.Encode().size())},
      {"kind I without a 4-byte name", Concat({integer_kind_wrong_length.Encode(), a}),
       {"a."}, static_cast<int64_t>(integer_kind_wrong_length.Encode().size())},
      {"frame inside a false header", Concat({false_header, a}), {"a."}, 3},
      {"truncated frame then the next",
       Concat({Bytes(a.begin(), a.begin() + 9), b, b}), {"b."}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingProcessor reader;
    reader.Receive(c.stream);
    EXPECT_EQ(reader.Names(), c.names);
    if (c.rejected >= 0) {
      EXPECT_EQ(reader.processor.RejectedBytes(), c.rejected);
    }
    EXPECT_FALSE(reader.processor.InBody());
  }
}

TEST(MsgPacket, FrameFedOneByteAtATimeIsDeliveredOnceAfterItsLastByte) {
  const Bytes a = NamedFrame("bcast.ticks.r.1", std::string(300, 'q'), 11).Encode();
  const Bytes b = NamedFrame("bcast.ticks.r.2", "", 12).Encode();
  const Bytes stream = Concat({a, b});
  RecordingProcessor reader;
  for (size_t i = 0; i < stream.size(); ++i) {
    reader.Receive(Bytes{stream[i]});
    const size_t expected = (i + 1 >= stream.size()) ? 2 : (i + 1 >= a.size()) ? 1 : 0;
    ASSERT_EQ(reader.got.size(), expected) << "after byte " << i;
  }
  EXPECT_EQ(reader.got[0].seq, 11);
  EXPECT_EQ(reader.got[1].seq, 12);
  EXPECT_EQ(reader.processor.Arrivals(), static_cast<int64_t>(stream.size()));
  EXPECT_EQ(reader.processor.Frames(), 2);
  EXPECT_EQ(reader.processor.RejectedBytes(), 0);
}

TEST(MsgPacket, LongGarbageIsSkippedWithoutGrowingTheBuffer) {
  RecordingProcessor reader;
  Bytes piece(4096);
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<uint8_t>(i % 7 == 0 ? '#' : 'g');
  for (int i = 0; i < 256; ++i) reader.Receive(piece);
  reader.Receive(NamedFrame("after.garbage.", "ok").Encode());
  EXPECT_EQ(reader.Names(), std::vector<std::string>{"after.garbage."});
  EXPECT_EQ(reader.processor.RejectedBytes(), 256 * 4096);
  EXPECT_LE(reader.processor.Buffer().Capacity(), 2 * TProcessor::kBufferCapacity) << "1 MiB went through";
}

// The message handler's bound: a longer data length is garbage, the bound
// itself is awaited.
TEST(MsgPacket, LengthBoundRejectsOnlyWhatIsAboveIt) {
  constexpr int32_t kBound = 16777216;
  struct Case {
    int32_t data_length;
    bool awaited;
  };
  for (const Case c : {Case{kBound + 1, false}, Case{kBound, true}}) {
    SCOPED_TRACE(c.data_length);
    TBuffer buffer(5120);
    TFrameReceiver receiver(kBound);
    RawFrame f;
    f.data_length = c.data_length;
    const Bytes head = f.Encode();
    buffer.Append(head.data(), 8);          // header of an empty name
    buffer.Append(head.data(), 6);          // whatever follows
    receiver.Run(buffer);
    EXPECT_EQ(receiver.InBody(), c.awaited);
    EXPECT_EQ(receiver.Frames(), c.awaited ? 1 : 0);
    EXPECT_EQ(receiver.RejectedBytes(), c.awaited ? 0 : 1);
  }
}

TEST(MsgPacket, ReceiverTellsItsLogWhatItDropped) {
  TBuffer buffer(5120);
  TFrameReceiver receiver;
  std::vector<std::string> log;
  receiver.OnNote.Set([&](const TReceiveNote& n) {
    switch (n.kind) {
      case TReceiveNote::Kind::HeaderAccepted: log.push_back("header " + n.message.name); break;
      case TReceiveNote::Kind::BytesRejected: log.push_back("rejected " + std::to_string(n.count)); break;
      case TReceiveNote::Kind::BadTrailer:
        log.push_back("bad " + n.message.name + " " + static_cast<char>(n.found_body_end) +
                      static_cast<char>(n.found_end));
        break;
      case TReceiveNote::Kind::CompleteFailed: log.push_back("failed " + std::string(n.error)); break;
    }
  });
  receiver.OnMessage.Set([](TReceivedMsg& m) {
    if (m.name == "boom.") throw std::runtime_error("consumer broke");
  });
  RawFrame bad = NamedFrame("bad.", "x");
  bad.body_end = '%';
  bad.end = '!';
  const Bytes stream = Concat({ToBytes("zz"), bad.Encode(), NamedFrame("boom.", "y").Encode()});
  buffer.Append(stream.data(), static_cast<int32_t>(stream.size()));
  receiver.Run(buffer);
  EXPECT_EQ(log, (std::vector<std::string>{"rejected 2", "header bad.", "bad bad. %!", "header boom.",
                                           "failed consumer broke"}));
  EXPECT_TRUE(receiver.Message().data.empty());
}

TEST(MsgPacket, NameMatchingIsACaseInsensitivePrefixTest) {
  struct Case {
    std::string name, pattern;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"BCAST.TICKS.R.5", "bcast.ticks.", true},
      {"bcast.tick", "bcast.ticks.", false},
      {"protocol.subscribe.add.", "protocol.", true},
      {"anything", "", true},
      {"", "", true},
      {"", "a", false},
      {"client.info.", "protocol.", false},
      {"Tickora.Select.Scrip.", "tickora.select.", true},
  };
  for (const Case& c : cases) EXPECT_EQ(NameMatches(c.name, c.pattern), c.matches) << c.name << " / " << c.pattern;
}

}  // namespace
