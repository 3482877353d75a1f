// tickora-feedsim's BSE and MCX feeds, recorded as raw dump files, read back
// through the server's own parsers and builders against the demo masters:
// every block decodes and every instrument resolves to its scrip number.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <iterator>
#include <set>

#include "parsers/MCXExchFeedParserV2.h"
#include "parsers/ParserIML.h"
#include "store/DemoMasters.h"
#include "support/Clock.h"
#include "support/UtilsDump.h"
#include "testing/Process.h"
#include "testing/TempDir.h"
#include "ticks/IML2Tick2.h"
#include "ticks/MCXExchFeed2Tick2.h"

using namespace std::chrono_literals;

namespace {

// Runs the simulator with --out and --fast to record the given number of blocks into a raw dump,
// then reads the whole file into memory. A failed run is recorded as a test failure, but the
// function still returns whatever the file holds.
std::vector<uint8_t> Record(TempDir& dir, const std::string& feed, int blocks) {
  const std::string file = dir / (feed + ".raw");
  ChildProcess sim(ProgramPath("tickora-feedsim"),
                   {feed, "--out", file, "--count", std::to_string(blocks), "--fast"}, dir / (feed + ".log"));
  EXPECT_EQ(sim.Wait(60s), 0) << sim.Output();
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The demo master set, built for the current time, is written to the masters path. It has to exist
// before the builders are created, so each test constructs this object first.
struct Demo {
  TempDataRoot root;
  Demo() {
    std::string error;
    EXPECT_TRUE(demo::WriteMasterSet(demo::BuildMasterSet(Now()), "\\zelvane\\masters\\", &error)) << error;
  }
};

// The scrip numbers of the records in the handed-on batches.
void Collect(TTickBatchOutput& out, std::set<int32_t>& scrips, size_t& ticks) {
  // Each batch is split into records with TickCount and TickAt; every record adds its scrip number
  // to the set and one to the tick count.
  out.OnTickBatch.Set([&](int32_t, char, const std::string&, const Bytes& b, int32_t, uint8_t) {
    for (size_t i = 0; i < TickCount(b.size()); ++i) {
      scrips.insert(TickAt(b.data(), b.size(), i).ScripNo());
      ++ticks;
    }
  });
}

}  // namespace

TEST(FeedSimExchanges, BseBothLayoutsDecodeAndResolve) {
  for (const bool nfcast : {false, true}) {
    SCOPED_TRACE(nfcast ? "bse-nfcast" : "bse");
    Demo demo_root;
    TempDir dir;
    const auto raw = Record(dir, nfcast ? "bse-nfcast" : "bse", 120);
    TFormParserBSE parser;
    TFormIML2Tick2 builder;
    builder.Start(true);
    parser.use_nfcast = nfcast;
    parser.ErrorDump().save = false;
    // Market pictures, index values and trade records each reach their own builder entry point.
    parser.OnMarketPicture.Set(&builder, &TFormIML2Tick2::OnMarketPictureTick);
    parser.OnIndex.Set(&builder, &TFormIML2Tick2::OnIndexTick);
    parser.OnTick.Set(&builder, &TFormIML2Tick2::OnTickRecord);
    std::set<int32_t> scrips;
    size_t ticks = 0;
    Collect(builder.Output(), scrips, ticks);
    TDumpDecoder decoder(8192);
    // The decoder cuts the dump into its recorded blocks and hands each block to the parser, just
    // as a datagram would reach it.
    decoder.OnBlock.Set(&parser, &TFormParserBSE::ProcessBlock);
    decoder.Decode(raw.data(), raw.size());
    // Flushing hands on the last partial batch; without it, the final records would never reach
    // Collect.
    builder.Output().FlushTicks();

    EXPECT_EQ(parser.BlocksReceived(), 120);
    EXPECT_EQ(parser.UnknownCodes(), 0);
    EXPECT_EQ(parser.BytesRejected(), 0);
    // The layout decides the market-picture code, 2007 for NFCast and 1906 otherwise: one per
    // block, 120 in all.
    EXPECT_EQ(parser.MessagesOf(nfcast ? 2007 : 1906), 120);
    EXPECT_GT(parser.MessagesOf(1901), 0);
    EXPECT_EQ(builder.MissingTokens(), 0);
    // On average, more than three records per block.
    EXPECT_GT(ticks, 360u);
    EXPECT_TRUE(scrips.count(demo::kBseCash.first_scrip));
    EXPECT_TRUE(scrips.count(13456));  // SENSEX, from the index summaries and the index ticks
  }
}

TEST(FeedSimExchanges, McxDecodesAndResolves) {
  Demo demo_root;
  TempDir dir;
  const auto raw = Record(dir, "mcx", 40);
  boost::asio::io_context io;
  TFormParserMCXExchFeed parser;
  // The builder takes an io_context, but the test never runs it.
  TFormMCXExchFeed2Tick2 builder{io};
  builder.Start();
  parser.OnMarketPicture.Set(&builder, &TFormMCXExchFeed2Tick2::OnMarketPictureTick);
  parser.OnOpenInterest.Set(&builder, &TFormMCXExchFeed2Tick2::OnOpenInterestTick);
  std::set<int32_t> scrips;
  size_t ticks = 0;
  Collect(builder.Output(), scrips, ticks);
  TDumpDecoder decoder(8192);
  decoder.OnBlock.Set(&parser, &TFormParserMCXExchFeed::ProcessBlock);
  decoder.Decode(raw.data(), raw.size());
  builder.Output().FlushTicks();

  // Each of the 40 blocks is one packet that carries three messages, 120 in all.
  EXPECT_EQ(parser.Blocks(), 40);
  EXPECT_EQ(parser.Packets(), 40);
  EXPECT_EQ(parser.MsgCount(), 120);
  EXPECT_EQ(parser.DecompressionFailures(), 0);
  EXPECT_EQ(parser.BytesRejected(), 0);
  EXPECT_EQ(builder.MissingTokens(), 0);
  // Every demo MCX instrument appears at least once.
  EXPECT_EQ(scrips.size(), static_cast<size_t>(demo::kMcx.count));
  EXPECT_GT(ticks, 120u);
}
