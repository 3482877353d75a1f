// The sequenced stream on a memory log and one client cursor: what a
// request leads to, as the records the client receives in order and where
// its cursor ends.
#include <gtest/gtest.h>

#include <climits>
#include <optional>

#include "core/SequencedStream.h"
#include "protocol/UtilsLZO.h"
#include "store/KeyDataMem.h"
#include "store/TickTesting.h"

namespace {

// Kind character, a dash, then the scrip number: a trade of scrip 3 reads "T-3", and the compact
// record of scrip 1 reads "1-1".
std::string Label(const Tick2& t) { return std::string(1, t.Kind) + "-" + std::to_string(t.ScripNo()); }

// Labels every record of the stream in stream order.
std::vector<std::string> Labels(const TickStream& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < TickCount(s.size()); ++i) out.push_back(Label(TickAt(s.data(), s.size(), i)));
  return out;
}

struct Sent {
  char how;  // 'b'roadcast, 'c'atch-up, 's'napshot
  std::string name;
  int32_t seq;
  TickStream body;  // as it went, maybe compressed
  char flag;
  // The records the batch carries, uncompressed, for comparison with the body.
  TickStream records;
};

// Records every call the stream makes into its output, so a test can compare what each client
// received, where its cursor went and which notes were written.
class FakeClients : public StreamOutput {
 public:
  std::vector<StreamCursor> cursors;  // slot k at k - 1
  std::vector<std::vector<int32_t>> selections;
  std::vector<Sent> sent;
  std::vector<std::string> notes;
  int flushed = 0;
  int downstream = 0;

  explicit FakeClients(int slots) : cursors(static_cast<size_t>(slots)), selections(static_cast<size_t>(slots)) {}

  int Slots() const override { return static_cast<int>(cursors.size()); }
  // Returns a copy with the slot's selection filled in, so a test sets cursors and selections
  // separately. at() throws for a slot outside 1..Slots().
  StreamCursor Cursor(int slot) const override {
    StreamCursor c = cursors.at(static_cast<size_t>(slot - 1));
    c.selection = selections.at(static_cast<size_t>(slot - 1));
    return c;
  }
  void SetSequence(int slot, int32_t seq) override { cursors.at(static_cast<size_t>(slot - 1)).seq = seq; }
  // Counts any broadcast whose sequence number is above the last value passed to LastSentMoved.
  // The saved-point test requires this to stay zero.
  void Broadcast(int, const StreamBatch& b, std::span<const uint8_t>) override {
    if (b.seq > saved) ++sent_beyond_saved;
    Note('b', b);
  }
  void Downstream(std::span<const uint8_t>) override { ++downstream; }
  void CatchUp(int, const StreamBatch& b) override { Note('c', b); }
  void Snapshot(int, const StreamBatch& b) override { Note('s', b); }
  void Flush(int) override { ++flushed; }
  void FlowNote(char, const std::string&, int32_t, const std::string& name, char, size_t) override {
    notes.push_back(name);
  }
  // Keeps the value the stream last reported as saved; it starts at 0.
  void LastSentMoved(int32_t last_sent) override { saved = last_sent; }
  int32_t saved = 0;
  int sent_beyond_saved = 0;  // broadcasts a client got while the saved point was below them

  // Flattens every sent batch into labels in send order, whatever way each batch was sent.
  std::vector<std::string> Received() const {
    std::vector<std::string> out;
    for (const Sent& s : sent)
      for (const auto& l : Labels(s.records)) out.push_back(l);
    return out;
  }

 private:
  void Note(char how, const StreamBatch& b) {
    sent.push_back({how, b.name, b.seq, TickStream(b.body.begin(), b.body.end()), b.flag, b.records});
  }
};

// A day so far: scrip 1's best quote long before the head, its trade, a
// level-1 depth quote of scrip 4, trades of scrips 2 and 3. Head 6000.
void FillDay(TFormKeyDataMem& log) {
  // The first entry is 1001, so "from the log's start" shows up in the notes as 1000.
  log.PutRecord(0, 1001, MakeCompact('N', 1, 100, 1, 10, 11, 5, 5));
  log.PutRecord(0, 1002, MakeTrade('N', 1, 101, 10.5f, 7));
  log.PutRecord(0, 1500, MakeDepth('N', 4, 102, 'B', 1, 20, 3));
  log.PutRecord(0, 5000, MakeTrade('N', 2, 103, 30, 9));
  log.PutRecord(0, 6000, MakeTrade('N', 3, 104, 40, 9));
}

// The request a table row makes before the broadcast and catch-up rounds.
enum class Ask { None, Subscribe, Select };

struct Case {
  const char* what;
  int32_t last_sent;
  StreamCursor cursor;
  std::vector<int32_t> selection;
  Ask ask;
  int64_t requested;  // the subscription's number
  bool table_empty;
  std::vector<Tick2> leading;
  std::vector<std::string> received;
  int32_t cursor_after;
  std::string note;  // a flow note that must be written
};

// Connected and subscribed. backed_up makes the stream flush the slot each round instead of
// sending to it.
StreamCursor Subscriber(int32_t seq, bool backed_up = false) {
  StreamCursor c;
  c.seq = seq;
  c.connected = true;
  c.subscribed = true;
  c.backed_up = backed_up;
  return c;
}

// Connected but not subscribed, so the slot gets only what its selection asks for.
StreamCursor Selector(int32_t seq) {
  StreamCursor c;
  c.seq = seq;
  c.connected = true;
  return c;
}

using V = std::vector<std::string>;
// The latest record of each key in sequence order: 1001, 1002, 1500, 5000, 6000.
const V kWholeDay = {"1-1", "T-1", "Q-4", "T-2", "T-3"};

}  // namespace

// Each row builds a fresh day, sets slot 1 from the row, makes its request, then runs four
// broadcast-and-catch-up rounds before checking the labels received, the cursor and the note.
TEST(SequencedStream, RequestsTable) {
  // Traced numbers: a request of 0, one below the log, or INT32_MIN resumes from 1000. One above
  // the head is treated as another day's number. A request of -1000 with LastSent 6000 resumes
  // from 4999, so T-2 at 5000 and T-3 follow. A request of 5500 with LastSent 5000 resumes from
  // 5000. The selection row sends the snapshot for scrips 2 then 1, then the catch-up in sequence
  // order.
  const Case cases[] = {
      {"from 0: every key's latest entry, old quotes included", 6000, Subscriber(0), {}, Ask::Subscribe, 0, false, {},
       kWholeDay, 6000, "Changed to 1000"},
      {"resume after a number held", 6000, Subscriber(0), {}, Ask::Subscribe, 5000, false, {}, {"T-3"}, 6000, ""},
      {"everything held", 6000, Subscriber(0), {}, Ask::Subscribe, 6000, false, {}, {}, 6000, ""},
      {"below the log: from its start", 6000, Subscriber(0), {}, Ask::Subscribe, 7, false, {}, kWholeDay, 6000,
       "Changed to 1000"},
      {"above the head: another day's number, from the start", 6000, Subscriber(0), {}, Ask::Subscribe, 90000, false,
       {}, kWholeDay, 6000, SequencedStream::kAnotherDay},
      {"INT32_MAX: from the start", 6000, Subscriber(0), {}, Ask::Subscribe, INT32_MAX, false, {}, kWholeDay, 6000,
       SequencedStream::kAnotherDay},
      {"negative: the newest, from 1000 below LastSent", 6000, Subscriber(0), {}, Ask::Subscribe, -1000, false, {},
       {"T-2", "T-3"}, 6000, "Changed to 4999"},
      {"INT32_MIN: from the start", 6000, Subscriber(0), {}, Ask::Subscribe, INT32_MIN, false, {}, kWholeDay, 6000,
       "Changed to 1000"},
      {"between LastSent and the head: LastSent, then the broadcast", 5000, Subscriber(0), {}, Ask::Subscribe, 5500,
       false, {}, {"T-3"}, 6000, "Changed to 5000"},
      {"an empty table: from LastSent", 6000, Subscriber(0), {}, Ask::Subscribe, 0, true, {}, {}, 6000,
       "Changed to 6000"},
      {"up to date: the broadcast, open/high/low trades leading", 5000, Subscriber(5000), {}, Ask::None, 0, false,
       {MakeTrade('N', 9, 104, 50, 1, 'H')}, {"T-9", "T-3"}, 6000, ""},
      {"backed up: flushed, nothing sent", 6000, Subscriber(0, true), {}, Ask::None, 0, false, {}, {}, 0, ""},
      {"a selection: the snapshot in request order, then its catch-up", 6000, Selector(0), {}, Ask::Select, 0, false,
       {}, {"T-2", "1-1", "T-1", "1-1", "T-1", "T-2"}, 6000, ""},
      {"selected and up to date: moved on by the broadcast, sent nothing", 5000, Selector(5000), {1}, Ask::None, 0,
       false, {}, {}, 6000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TFormKeyDataMem log;
    FillDay(log);
    // Slot 2 is never connected, so its cursor must stay at 0.
    FakeClients out(2);  // slot 2 is not connected
    out.cursors[0] = c.cursor;
    out.selections[0] = c.selection;
    SequencedStream stream(log, out);
    stream.SetLastSent(c.last_sent);
    std::vector<Tick2> leading = c.leading;
    // Hands the queued records over once and then empties the queue, so they lead only the first
    // broadcast.
    stream.take_leading = [&leading](TickStream& s) {
      for (const Tick2& t : leading) AppendTick(s, t);
      leading.clear();
    };
    if (c.ask == Ask::Subscribe) stream.Subscribe(1, c.requested, c.table_empty);
    if (c.ask == Ask::Select) {
      const std::vector<int32_t> scrips = {2, 1};
      out.selections[0] = scrips;
      stream.SendSnapshot(1, scrips, 77);
    }
    // Four rounds give a multi-run catch-up room to finish. The backed-up row expects one flush
    // per round, which is why it expects 4.
    for (int run = 0; run < 4; ++run) {
      stream.BroadcastUntilCaughtUp();
      stream.CatchUp();
    }
    EXPECT_EQ(out.Received(), c.received);
    EXPECT_EQ(out.cursors[0].seq, c.cursor_after);
    EXPECT_EQ(out.cursors[1].seq, 0);
    if (!c.note.empty()) {
      EXPECT_NE(std::find(out.notes.begin(), out.notes.end(), c.note), out.notes.end());
    }
    EXPECT_EQ(out.flushed, c.cursor.backed_up ? 4 : 0);
  }
}

// 4500 trades sit at 101..4600 with LastSent 4600. One CatchUp sends three batches of at most 2000
// records each, and together they hold all 4500. Each name ends in how many numbers remain, 4600 -
// seq + 1, so the batch ending at 4600 is "c.1".
TEST(SequencedStream, CatchUpComesInBatchesNamedByWhatRemainsThenTheBroadcastTakesOver) {
  TFormKeyDataMem log;
  for (int32_t i = 1; i <= 4500; ++i) log.PutRecord(0, 100 + i, MakeTrade('N', i, 1000 + i, 1, 1));
  FakeClients out(1);
  out.cursors[0] = Subscriber(0);
  SequencedStream stream(log, out);
  stream.SetLastSent(4600);
  stream.CatchUp();  // at most three batches a run
  ASSERT_EQ(out.sent.size(), 3u);
  size_t total = 0;
  for (const Sent& s : out.sent) {
    EXPECT_EQ(s.how, 'c');
    EXPECT_LE(TickCount(s.records.size()), 2000u);
    EXPECT_EQ(s.name, "bcast.ticks.c." + std::to_string(4600 - s.seq + 1));
    // The body goes compressed and comes back as the records.
    ASSERT_EQ(s.flag, 'L');
    Bytes restored;
    ASSERT_TRUE(Decompress(s.body, restored).Ok());
    EXPECT_EQ(restored, s.records);
    total += TickCount(s.records.size());
  }
  EXPECT_EQ(total, 4500u);
  EXPECT_EQ(out.sent.back().name, "bcast.ticks.c.1");
  EXPECT_EQ(out.cursors[0].seq, 4600);

  // One record past LastSent goes out as one broadcast. It also goes downstream once, and LastSent
  // moves to 4601.
  log.PutRecord(0, 4601, MakeTrade('N', 1, 9000, 2, 2));
  stream.BroadcastUntilCaughtUp();
  ASSERT_EQ(out.sent.size(), 4u);
  EXPECT_EQ(out.sent.back().how, 'b');
  EXPECT_EQ(out.sent.back().name, "bcast.ticks.r.20001");
  EXPECT_EQ(out.downstream, 1);
  EXPECT_EQ(stream.LastSent(), 4601);
}

// A client is never handed a broadcast beyond the saved LastSent: after a
// kill, a restart never starts below what a client resumes from.
TEST(SequencedStream, TheSavedPointCoversEveryBroadcastBeforeItGoesOut) {
  // Both subscribers start at 1000 and take the broadcasts through 6000 and then 6001. The saved
  // point must reach 6001, and no broadcast may carry a number above the point saved before it, so
  // LastSentMoved comes before each Broadcast.
  TFormKeyDataMem log;
  FillDay(log);
  FakeClients out(2);
  out.cursors[0] = Subscriber(1000);
  out.cursors[1] = Subscriber(1000);
  SequencedStream stream(log, out);
  stream.SetLastSent(1000);
  stream.BroadcastUntilCaughtUp();
  log.PutRecord(0, 6001, MakeTrade('N', 5, 105, 50, 9));
  stream.BroadcastUntilCaughtUp();
  ASSERT_FALSE(out.sent.empty());
  EXPECT_EQ(out.sent.back().seq, 6001);
  EXPECT_EQ(out.saved, 6001);
  EXPECT_EQ(out.sent_beyond_saved, 0);
}
