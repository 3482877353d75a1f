// Each request a client may send, routed to a real client server's session.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "core/RequestRouter.h"
#include "testing/TempDir.h"

namespace {

// Encodes each value as four bytes with the least significant byte first, so Ints({1, 2}) is the 8
// bytes 01 00 00 00 02 00 00 00.
Bytes Ints(std::initializer_list<int32_t> values) {
  Bytes b;
  for (const int32_t v : values)
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
  return b;
}

// The string's raw bytes, with no terminator and no length prefix.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// One routed message: the name and body handed to Route, whether the depth check refuses, and the
// callbacks and session changes that must follow.
struct RouteCase {
  const char* name;
  std::string message_name;
  Bytes body;
  // OnDepthScrips returns the negation of this, so true makes the router refuse the selection.
  bool depth_refused;
  // expected: what the router did, in order, and a flow note it wrote ("" for none)
  std::vector<std::string> did;
  std::string flow_note;
};

class RequestRouterTable : public testing::TestWithParam<RouteCase> {};

// Each case routes one message from session slot 3 with sequence number 77. The callbacks and then
// the session's state are appended to one list, so the test checks which handler ran and also what
// routing did to the client.
TEST_P(RequestRouterTable, RoutesByNamePrefix) {
  const RouteCase& c = GetParam();
  TempDataRoot root;
  boost::asio::io_context io;
  TFormTCPServer tcp(io);
  TFormMsgServer messages;
  messages.SetShowIn(true);
  TRequestRouter router(tcp, messages);
  // In the cases, "BCAST.ticks." is accepted against this key and "ncast.ticks." is not.
  router.SetSubscriptionKey("bcast.ticks.");

  std::vector<std::string> did;
  router.OnPushedTicks.Set([&](const std::string& name, std::span<const uint8_t> records, auto) {
    did.push_back("pushed " + name + " " + std::to_string(records.size()));
  });
  router.OnSubscribe.Set([&](int slot, SeqNo from) {
    did.push_back("subscribe " + std::to_string(slot) + " from " + std::to_string(from));
  });
  // Refusing here makes the DepthRefused case select nothing and write the refusal note.
  router.OnDepthScrips.Set([&](const std::vector<int32_t>&) { return !c.depth_refused; });
  router.OnSelected.Set([&](int slot, const std::vector<int32_t>& added, SeqNo) {
    std::string line = "selected " + std::to_string(slot) + ":";
    // A selection longer than four scrips is logged as a count, so the 65535-scrip case stays one
    // short line.
    if (added.size() > 4)
      line += " " + std::to_string(added.size()) + " scrips";
    else
      for (const int32_t s : added) line += " " + std::to_string(s);
    did.push_back(line);
  });
  router.OnTradesRequest.Set([&](int slot, int32_t scrip, SeqNo) {
    did.push_back("trades " + std::to_string(slot) + " " + std::to_string(scrip));
  });
  router.OnClientInfo.Set([&](const std::string& text) { did.push_back("info " + text); });

  // Slot 3 is the number that the subscribe, selected and trades lines report.
  TClientSession& client = tcp.Session(3);
  TReceivedMsg m;
  m.name = c.message_name;
  m.data = c.body;
  m.data_length = static_cast<int32_t>(c.body.size());
  m.body_format = 'R';
  // This 77 reappears as the subscribe "from" point and in the subscribe flow note.
  m.seq_no = 77;
  router.Route(client, m);

  // Only departures from the routed session's state are recorded. Cases that send no mode request
  // expect no "mode" line, so those leave the mode at 1.
  if (client.broadcast_mode != 1) did.push_back("mode " + std::to_string(client.broadcast_mode));
  // Addresses starting with "scast." are not recorded.
  if (!client.record.address.empty() && client.record.address.rfind("scast.", 0) != 0)
    did.push_back("address " + client.record.address);
  if (!client.subscriptions.empty()) did.push_back("subscriptions " + client.subscriptions.front());
  EXPECT_EQ(did, c.did);

  const auto& flow = messages.Flow().Lines();
  if (c.flow_note.empty()) {
    EXPECT_TRUE(flow.empty()) << flow.front();
  } else {
    ASSERT_EQ(flow.size(), 1u);
    // Exactly one flow line must be written, and the expected text may appear anywhere in it.
    EXPECT_NE(flow.front().find(c.flow_note), std::string::npos) << flow.front();
  }
}

// Values 1..n are all positive and all distinct, so the router drops none of them as non-positive
// or duplicate.
std::vector<int32_t> Many(size_t n) {
  std::vector<int32_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<int32_t>(i + 1);
  return v;
}

// Concatenates the four-byte encodings in order.
Bytes IntsOf(const std::vector<int32_t>& values) {
  Bytes b;
  for (const int32_t v : values) {
    const Bytes one = Ints({v});
    b.insert(b.end(), one.begin(), one.end());
  }
  return b;
}

// The cases fix these rules. Mode, scrip and trades requests need at least four body bytes and do
// nothing when the body is shorter. select.scrip takes only the first int (42 of 42, 43) and
// ignores one that is not positive. select.list drops zeros and later duplicates and keeps
// first-seen order. It accepts 65535 scrips and refuses 65536. Test names come from the name
// field.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestRouterTable,
    testing::Values(
        RouteCase{"SubscribeWithTheKey",
                  "protocol.subscribe.add.",
                  Text("BCAST.ticks."),
                  false,
                  {"subscribe 3 from 77", "subscriptions BCAST.ticks."},
                  "BCAST.ticks. 77 protocol.subscribe.add."},
        RouteCase{"SubscribeWithTheWrongKey", "protocol.subscribe.add.", Text("ncast.ticks."), false, {}, ""},
        RouteCase{"Address", "protocol.address.", Text("desk 4"), false, {"address desk 4"}, ""},
        RouteCase{"UnknownProtocolRequestIgnored", "protocol.bye.", Text("x"), false, {}, ""},
        RouteCase{
            "ClientInfo", "client.info.", Text("terminal 9"), false, {"info terminal 9", "address terminal 9"}, ""},
        RouteCase{"PushedBcast", "bcast.ticks.nse.1", Ints({1, 2}), false, {"pushed bcast.ticks.nse.1 8"}, ""},
        RouteCase{"PushedScast", "scast.ticks.test.1", Ints({1}), false, {"pushed scast.ticks.test.1 4"}, ""},
        RouteCase{"PushedNcast", "ncast.ticks.x", {}, false, {"pushed ncast.ticks.x 0"}, ""},
        RouteCase{"BroadcastMode", "tickora.bcast.", Ints({7}), false, {"mode 7"}, ""},
        RouteCase{"BroadcastModeShortBody", "tickora.bcast.", Bytes{7, 0}, false, {}, ""},
        RouteCase{"SelectScrip", "tickora.select.scrip.", Ints({42, 43}), false, {"selected 3: 42"}, ""},
        RouteCase{"SelectScripNotPositive", "tickora.select.scrip.", Ints({-5}), false, {}, ""},
        RouteCase{"SelectScripShortBody", "tickora.select.scrip.", Bytes{42}, false, {}, ""},
        RouteCase{
            "SelectListDropsDuplicates", "tickora.select.list.", Ints({5, 0, 6, 5}), false, {"selected 3: 5 6"}, ""},
        RouteCase{"SelectListOverTheLimitRefused",
                  "tickora.select.list.",
                  IntsOf(Many(65536)),
                  false,
                  {},
                  "Refused: more than 65535 scrips"},
        RouteCase{"SelectListAtTheLimit",
                  "tickora.select.list.",
                  IntsOf(Many(65535)),
                  false,
                  {"selected 3: 65535 scrips"},
                  ""},
        RouteCase{"DepthRefused", "tickora.select.scrip.", Ints({42}), true, {}, "Refused: more than 65535 scrips"},
        RouteCase{"Trades", "ticks.req.scrip.trades.", Ints({12}), false, {"trades 3 12"}, ""},
        RouteCase{"TradesShortBody", "ticks.req.scrip.trades.", Bytes{1, 2, 3}, false, {}, ""},
        RouteCase{"UnknownNameIgnored", "tickora.unknown.", Ints({1}), false, {}, ""}),
    [](const testing::TestParamInfo<RouteCase>& info) { return std::string(info.param.name); });

}  // namespace
