#include "parsers/NSEDispatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A feed with a route per kind of entry: a plain handler, two codes on one
// handler, one behind two switches, a profiled one, a route with no handler,
// and a code routed and then dropped.
struct Feed {
  bool first = true, second = true;
  std::vector<std::string> ran;
  TNSEDispatch routes;

  Feed() {
    auto note = [this](const char* what) {
      return [this, what](const TNSEMessage& m) {
        ran.push_back(std::string(what) + " " + std::to_string(m.code) + " " + std::to_string(m.data.size()));
      };
    };
    routes = TNSEDispatch({
        {{6501}, note("news")},
        {{6511, 6521}, note("status")},
        {{7208}, note("mbp"), nullptr, {&first, &second}},
        {{7202}, note("ticker"), "TEST.Ticker"},
        {{7200}, {}},
        {{7130}, note("oi")},
    });
    routes.Drop({7130, 7210});
  }
};

}  // namespace

TEST(NSEDispatch, EachCodeTakesItsRoute) {
  struct Case {
    int16_t code;
    bool first, second;
    bool known;
    std::vector<std::string> ran;
  };
  const Case cases[] = {
      {6501, true, true, true, {"news 6501 3"}},
      {6511, true, true, true, {"status 6511 3"}},
      {6521, true, true, true, {"status 6521 3"}},
      {7208, true, true, true, {"mbp 7208 3"}},
      {7208, false, true, true, {}},  // a switch off: taken, not handled
      {7208, true, false, true, {}},
      {7202, true, true, true, {"ticker 7202 3"}},
      {7200, true, true, true, {}},
      {7130, true, true, true, {}},  // dropped after it was routed
      {7210, true, true, true, {}},
      {6522, true, true, false, {}},
      {7207, true, true, false, {}},
  };
  const uint8_t bytes[3] = {1, 2, 3};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Feed feed;
    feed.first = c.first;
    feed.second = c.second;
    EXPECT_EQ(feed.routes.Run({c.code, bytes, 0}), c.known);
    EXPECT_EQ(feed.ran, c.ran);
  }
}

TEST(NSEDispatch, AnEmptyTableKnowsNoCode) {
  const TNSEDispatch none;
  EXPECT_FALSE(none.Run({6501, {}, 0}));
}
