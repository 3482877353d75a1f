// tickora-client: a terminal client of the server's client protocol.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "NatsConsumer.h"
#include "TickPrint.h"
#include "net/ClientLink.h"
#include "store/Tick2Record.h"
#include "store/TradeTableCBv2.h"
#include "support/Clock.h"
#include "ticks/TickStructureConversions.h"

using namespace std::chrono;

namespace {

// Connection settings shared by every subcommand. The global options bind into one instance, and
// the nats subcommand takes only its timeout.
struct Common {
  std::string host = "127.0.0.1";
  int port = 7005;
  std::string key = "bcast.ticks.";
  double timeout = 5;  // 0: wait as long as it takes
};

// Exit codes a script can tell apart.
enum Exit : int {
  kDone = 0,
  kIncomplete = 1,    // fewer records than asked, no snapshot, no trades, a lost connection
  // Feed also returns this code when the tick file cannot be read.
  kCannotConnect = 2,
  kNotTickora = 3,    // the port closed the connection without one Tickora message
  kNoAnswer = 4,      // connected, but nothing came back in the timeout
};

// Set by the signal handler and polled by Next, NothingReceived, Subscribe's summary logic and
// ReadFromNats.
std::atomic<bool> interrupted{false};

void OnInterrupt(int) { interrupted = true; }

// Ctrl-C ends a wait (poll returns) instead of the program.
void CatchInterrupt() {
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: the wait in progress ends
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

// The next message within the timeout (none with timeout 0); false on
// timeout, close or interrupt.
bool Next(TClientLink& link, TReceivedMsg& m, const Common& c) {
  // With a timeout, a single Receive bounds the wait. With 0 the loop waits in 500 ms slices and
  // rechecks the interrupt flag and the link each time, so a closed connection or Ctrl-C still
  // ends it.
  if (c.timeout > 0) return !interrupted && link.Receive(m, milliseconds(static_cast<int64_t>(c.timeout * 1000)));
  while (!interrupted && link.Connected())
    if (link.Receive(m, milliseconds(500))) return true;
  return false;
}

bool Open(TClientLink& link, const Common& c) {
  std::string error;
  if (link.Connect(c.host, c.port, &error)) return true;
  std::fprintf(stderr, "tickora-client: %s (is a Tickora server running there, with that client port?)\n",
               error.c_str());
  return false;
}

// Why a wait for the server's first message ended with none: the code to exit with.
int NothingReceived(const TClientLink& link, const Common& c, const char* asked) {
  // An interrupt is the user's choice, not a failure, so the exit code is 0.
  if (interrupted) return kDone;
  if (!link.Connected()) {
    std::fprintf(stderr,
                 "tickora-client: %s port %d closed the connection without a Tickora message%s: "
                 "is it a Tickora client port?\n",
                 c.host.c_str(), c.port, link.BytesIn() > 0 ? " (it sent bytes that are not one)" : "");
    return kNotTickora;
  }
  // The key hint is added only when `asked` is "the subscription", because only a subscription
  // depends on --key.
  std::fprintf(stderr, "tickora-client: no answer to %s in %g s%s\n", asked, c.timeout,
               std::string(asked) == "the subscription"
                   ? (": a server ignores a key that is not its own - is \"" + c.key +
                      "\" the server's subscription key (--key)? Or no record came in that time")
                         .c_str()
                   : "");
  return kNoAnswer;
}

// Every tick of one frame is printed with that frame's seq_no, tagged "frame" and the message
// name.
void PrintTick(const Tick2& t, const TReceivedMsg& m, bool json) { PrintRecord(t, m.seq_no, "frame", m.name, json); }

// Prints every tick of a stream message; the number printed.
size_t PrintTicks(const TReceivedMsg& m, bool json, size_t limit) {
  // The limit caps the ticks printed; every caller passes SIZE_MAX.
  const size_t n = std::min(TickCount(m.data.size()), limit);
  for (size_t i = 0; i < n; ++i) PrintTick(TickAt(m.data.data(), m.data.size(), i), m, json);
  std::fflush(stdout);
  return n;
}

// The number after the last dot of a name, -1 when there is none.
int64_t NameNumber(const std::string& name) {
  const size_t dot = name.rfind('.');
  // No dot, or a dot at the end, gives -1; "bcast.ticks.r.17" gives 17.
  if (dot == std::string::npos || dot + 1 >= name.size()) return -1;
  try {
    // stoll reads a leading number and ignores what follows, so "12ab" gives 12; no digits or
    // overflow throws and gives -1.
    return std::stoll(name.substr(dot + 1));
  } catch (const std::exception&) {
    return -1;
  }
}

// Without `from` the stream is followed from now: the few records the
// server catches a new subscriber up with before its first broadcast are
// not shown. --count counts whole frames: the last SeqNo shown is then an
// exact point to resume after.
int Subscribe(const Common& c, std::optional<int32_t> from, bool json, int64_t count) {
  TClientLink link;
  if (!Open(link, c)) return kCannotConnect;
  // Without --from the request carries -1.
  link.Send("protocol.subscribe.add.", from.value_or(-1), c.key);
  // last_seq starts at INT64_MIN so the first frame can never count as a duplicate; a
  // last_broadcast of -1 means no broadcast yet, which turns off the gap check.
  int64_t printed = 0, last_seq = INT64_MIN, last_broadcast = -1, gaps = 0, duplicates = 0;
  // With --from, catch-up frames are shown at once; without it they are dropped until the first
  // broadcast arrives.
  bool caught_up_since = true, live = from.has_value(), any = false;
  int result = kDone;
  TReceivedMsg m;
  while (count < 0 || printed < count) {
    if (!Next(link, m, c)) {
      // If nothing ever came, the reason for the empty wait sets the exit code. An interrupt
      // breaks out so the summary still prints; every other reason returns at once with no
      // summary.
      if (!any) {
        result = NothingReceived(link, c, "the subscription");
        if (result == kDone) break;
        return result;
      }
      if (!link.Connected()) std::fprintf(stderr, "connection closed by the server\n");
      // A count cut short by Ctrl-C is not reported as incomplete.
      if (count >= 0 && !interrupted) result = kIncomplete;
      break;
    }
    any = true;
    const bool broadcast = NameMatches(m.name, c.key + "r.");
    const bool catch_up = NameMatches(m.name, c.key + "c.");
    // Only three prefixes under the key are used: "r." broadcasts, "c." catch-up and "s."
    // snapshots. Snapshot frames are printed but stay out of the duplicate and gap checks.
    if (!broadcast && !catch_up && !NameMatches(m.name, c.key + "s.")) continue;
    if (catch_up && !live) continue;  // from before now
    if (broadcast) live = true;
    if (m.undecodable) std::fprintf(stderr, "undecodable body in %s\n", m.name.c_str());
    // A frame's seq_no is the highest SeqNo it covers: with 100 held, a frame at 100 counts as a
    // duplicate, yet it is still printed.
    if ((broadcast || catch_up) && m.seq_no <= last_seq) {
      ++duplicates;
      std::fprintf(stderr, "duplicate: %s covers up to %d, already held up to %lld\n", m.name.c_str(), m.seq_no,
                   static_cast<long long>(last_seq));
    }
    if (broadcast) {
      const int64_t n = NameNumber(m.name);
      // A client skipped by a broadcast is served the records by catch-up before the next one.
      if (last_broadcast >= 0 && n > last_broadcast + 1 && !caught_up_since) {
        ++gaps;
        std::fprintf(stderr, "gap: broadcast %lld follows %lld with no catch-up between\n", static_cast<long long>(n),
                     static_cast<long long>(last_broadcast));
      }
      last_broadcast = n;
      caught_up_since = false;
    }
    if (catch_up) caught_up_since = true;
    if (broadcast || catch_up) last_seq = std::max<int64_t>(last_seq, m.seq_no);
    // Ticks are counted, but the count is checked only between frames, so the frame that reaches
    // it is printed whole.
    printed += static_cast<int64_t>(PrintTicks(m, json, SIZE_MAX));
  }
  // What a user needs to resume: the last number held goes to --from.
  if (!json)
    std::printf("%lld records, last SeqNo %s, gaps %lld, duplicates %lld\n", static_cast<long long>(printed),
                last_seq == INT64_MIN ? "none" : std::to_string(last_seq).c_str(), static_cast<long long>(gaps),
                static_cast<long long>(duplicates));
  std::fflush(nullptr);
  return result;
}

std::string NumberList(const std::vector<int32_t>& numbers) {
  std::string out;
  // Joins with ", ": {1, 2, 3} gives "1, 2, 3".
  for (int32_t n : numbers) out += (out.empty() ? "" : ", ") + std::to_string(n);
  return out;
}

int Select(const Common& c, const std::vector<int32_t>& scrips, bool json) {
  TClientLink link;
  if (!Open(link, c)) return kCannotConnect;
  Bytes body;
  for (int32_t s : scrips)
    for (int b = 0; b < 4; ++b) body.push_back(static_cast<uint8_t>(static_cast<uint32_t>(s) >> (8 * b)));
  // One scrip uses the single-scrip message; several use the list message.
  link.Send(scrips.size() == 1 ? "tickora.select.scrip." : "tickora.select.list.", 0, body);
  TReceivedMsg m;
  bool any = false;
  while (Next(link, m, c)) {
    any = true;
    // Only the first snapshot frame is used: the function returns right after printing it.
    if (!NameMatches(m.name, c.key + "s.")) continue;
    PrintTicks(m, json, SIZE_MAX);
    std::set<int32_t> held;
    // Scrips asked for but absent from the snapshot are named on stderr, while the exit code stays
    // 0.
    for (size_t i = 0; i < TickCount(m.data.size()); ++i) held.insert(TickAt(m.data.data(), m.data.size(), i).ScripNo());
    std::vector<int32_t> unknown;
    for (int32_t s : scrips)
      if (!held.count(s)) unknown.push_back(s);
    if (!unknown.empty()) std::fprintf(stderr, "no records today for scrips %s\n", NumberList(unknown).c_str());
    return kDone;
  }
  // The server answers a selection of scrips it holds nothing of with silence.
  if (!any && !link.Connected()) return NothingReceived(link, c, "the selection");
  std::fprintf(stderr, "no snapshot: the server holds no record today of scrip%s %s\n", scrips.size() > 1 ? "s" : "",
               NumberList(scrips).c_str());
  return kIncomplete;
}

int Trades(const Common& c, int32_t scrip) {
  TClientLink link;
  if (!Open(link, c)) return kCannotConnect;
  // A 13-byte request in which only the first four bytes, the scrip little-endian, are set; the
  // rest stay zero.
  Bytes body(13, 0);
  for (int b = 0; b < 4; ++b) body[b] = static_cast<uint8_t>(static_cast<uint32_t>(scrip) >> (8 * b));
  link.Send("ticks.req.scrip.trades.", 0, body);
  TReceivedMsg m;
  bool any = false;
  while (Next(link, m, c)) {
    any = true;
    if (!NameMatches(m.name, "ticks.reply.scrip.trades.")) continue;
    std::printf("time price cumulative_qty side\n");
    // The header prints once even for an empty reply, and that still exits 0.
    for (const TTradeItem& t : DecodeTradeItems(m.data))
      std::printf("%s %.2f %u %c\n", FormatDateTime("hh:nn:ss", TickTimeToDateTime(t.TickTime)).c_str(), t.Rate, t.Qty,
                  t.BuySell);
    return kDone;
  }
  if (!any && !link.Connected()) return NothingReceived(link, c, "the trades request");
  std::fprintf(stderr, "no trades: the server has no trade today of scrip %d\n", scrip);
  return kIncomplete;
}

int Feed(const Common& c, const std::string& file, size_t batch, bool now) {
  std::string bytes, error;
  // A file that cannot be read exits with code 2, the same code as a failed connection.
  if (!ReadTickFile(file, bytes, &error, false)) {
    std::fprintf(stderr, "tickora-client: %s\n", error.c_str());
    return kCannotConnect;
  }
  std::vector<Tick2> ticks = TickRecords(bytes);
  TClientLink link;
  if (!Open(link, c)) return kCannotConnect;
  // One timestamp is taken before sending, so with --now every tick carries the same time.
  const int32_t stamp = DateTimeToTickTime(Now());
  int32_t number = 0;
  // 1201 ticks with a batch of 500 make three messages of 500, 500 and 201 ticks, numbered 1 to 3
  // in both the name and the sequence number.
  for (size_t at = 0; at < ticks.size(); at += batch) {
    TickStream stream;
    for (size_t i = at; i < std::min(ticks.size(), at + batch); ++i) {
      if (now) ticks[i].SetTickTime(stamp);
      AppendTick(stream, ticks[i]);
    }
    ++number;
    if (!link.Send("scast.ticks.feed." + std::to_string(number), number, stream)) {
      std::fprintf(stderr, "connection lost after %d batches\n", number - 1);
      return 1;
    }
  }
  std::printf("%zu ticks in %d batches\n", ticks.size(), number);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"tickora-client: subscribe, select scrips, ask for trades, feed ticks"};
  Common c;
  app.add_option("--host", c.host, "server address");
  app.add_option("--port", c.port, "client port")->check(CLI::Range(1, 65535));
  app.add_option("--key", c.key, "stream key of the server");
  // 0 is allowed and means waiting until interrupted.
  app.add_option("--timeout", c.timeout, "seconds to wait for a message; 0 waits until interrupted")
      ->check(CLI::Range(0.0, 1e9));
  app.require_subcommand(1);
  app.footer(
      "Exit codes: 0 done, 1 fewer records than asked or none found, 2 cannot connect, "
      "3 the port is not a Tickora client port, 4 no answer in the timeout.");
  // The common options may also follow the subcommand.
  app.fallthrough();

  auto* sub = app.add_subcommand(
      "subscribe",
      "print the stream: live from now, or with --from after a SeqNo held. Catching up sends each key's latest "
      "change (the day log keeps one entry per scrip and kind), so a resumed client sees each key's latest state, "
      "not every change it missed.");
  std::optional<int32_t> from;
  bool json = false;
  int64_t count = -1;
  // An optional, so an absent --from stays distinct from --from 0 (the whole day).
  sub->add_option("--from", from,
                  "resume after this SeqNo (the last one held; 0: the whole day; negative: that many below the head)");
  sub->add_flag("--json", json, "one JSON object per tick, raw and decoded fields");
  // `count` and `json` are shared by subscribe, select and nats; only one subcommand runs, so they
  // never conflict.
  sub->add_option("--count", count, "stop at the end of the frame that brings this many ticks")
      ->check(CLI::Range(int64_t{1}, INT64_MAX));

  auto* sel = app.add_subcommand("select", "snapshot of scrips (turns their depth on)");
  std::vector<int32_t> scrips;
  sel->add_option("SCRIP", scrips)->required();
  sel->add_flag("--json", json);

  auto* trades = app.add_subcommand("trades", "the day's trades of one scrip");
  int32_t scrip = 0;
  trades->add_option("SCRIP", scrip)->required();

  auto* feed = app.add_subcommand("feed", "push the ticks of a .t2 file as a feeding client");
  std::string file;
  size_t batch = 500;
  bool now = false;
  feed->add_option("FILE", file)->required();
  feed->add_option("--batch", batch, "ticks per message")->check(CLI::Range(1, 100000));
  feed->add_flag("--now", now, "stamp every tick with the current time");

  auto* nats = app.add_subcommand("nats", "print the stream from NATS JetStream (the server's --nats)");
  NatsReadOptions nats_options;
  nats->add_option("--url", nats_options.url, "NATS server, nats://host:port")->required();
  nats->add_option("--subject", nats_options.subject, "subject filter, e.g. 'tickora.N.>' (default: all)");
  nats->add_option("--stream", nats_options.stream, "stream name");
  // The option handle is kept so that --from-time can exclude it.
  auto* from_seq = nats->add_option("--from-seq", nats_options.from_seq, "start after this SeqNo (the last one held)");
  nats->add_option("--from-time", nats_options.from_time, "start at this local time: YYYY-MM-DD hh:mm:ss or hh:mm:ss")
      ->excludes(from_seq);
  nats->add_flag("--json", json, "one JSON object per tick");
  nats->add_option("--count", count, "stop after this many ticks")->check(CLI::Range(int64_t{1}, INT64_MAX));

  auto* info = app.add_subcommand("info", "tell the server who this client is");
  std::string text;
  info->add_option("TEXT", text, "who this client is, shown on the server's clients table")->required();

  CLI11_PARSE(app, argc, argv);
  // The handlers are installed only after parsing, so Ctrl-C during parsing keeps the default
  // action.
  CatchInterrupt();
  if (*sub) return Subscribe(c, from, json, count);
  if (*sel) return Select(c, scrips, json);
  if (*trades) return Trades(c, scrip);
  if (*feed) return Feed(c, file, batch, now);
  if (*nats) {
    // The nats options take json, count and the global timeout only here, because those were bound
    // to the shared variables.
    nats_options.json = json;
    nats_options.count = count;
    nats_options.timeout = c.timeout;
    return ReadFromNats(nats_options, interrupted);
  }
  if (*info) {
    TClientLink link;
    if (!Open(link, c)) return kCannotConnect;
    // A failed send exits 1.
    return link.Send("client.info.", 0, text) ? kDone : kIncomplete;
  }
  return 0;
}
