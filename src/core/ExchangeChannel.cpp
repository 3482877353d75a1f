/*
 * Each exchange with a channel gets one concrete class here that owns its parser and tick builder.
 * Wire binds the parser's record events to the builder, puts the parser's block entry into
 * blocks_, and hands that entry to the replay route and, where one exists, the feed connection.
 * The calls come in a set order: Create, then CreateParser for the NSE and NCDEX channels, then
 * Wire, then the operator switches. Some channels reach into others through Find: NSE cash uses
 * the BSE cash table and takes F&O's entry for the single port, and currency uses the F&O contract
 * tables and status builder. NSE cash is the one channel whose connection is plugged by
 * SetSinglePort rather than by Wire.
 */
#include "core/ExchangeChannel.h"

#include "net/FeedReceiver.h"
#include "parsers/MCXExchFeedParserV2.h"
#include "parsers/ParserIML.h"
#include "parsers/ParserNCX.h"
#include "parsers/ParserNSECM.h"
#include "parsers/ParserNSECurFut.h"
#include "parsers/ParserNSEFOMay07.h"
#include "ticks/IML2Tick2.h"
#include "ticks/MCXExchFeed2Tick2.h"
#include "ticks/NCX2Tick2.h"
#include "ticks/NSECF2Tick2.h"
#include "ticks/NSECM2Tick2.h"
#include "ticks/NSECM2Tick6.h"
#include "ticks/NSEFO2Tick2.h"
#include "ticks/NSEFO2Tick6.h"
#include "ticks/Tick2Builder.h"

using Exchange = ExchangeChannel::Exchange;

namespace {

// Copies each kExchanges row that has ChannelFacts into a compact array, keeping table order. The
// array is sized by ExchangeChannelCount, so n cannot run past it. With seven rows and no channel
// for MCXSX there are six entries: MCX sits at index 4 and NCDEX at index 5.
constexpr std::array<ExchangeChannel::Row, ExchangeChannelCount()> ChannelRows() {
  std::array<ExchangeChannel::Row, ExchangeChannelCount()> rows{};
  size_t n = 0;
  for (const ExchangeRow& row : kExchanges)
    if (row.channel) rows[n++] = {row.channel->exchange, row.connection, row.channel->step, row.channel->replay, row.menu};
  return rows;
}

}  // namespace

// The connection, step and menu pointers in each Row point at the string literals of kExchanges.
// That is why storing a Row reference in a channel stays valid for the program's life.
const std::array<ExchangeChannel::Row, ExchangeChannelCount()> ExchangeChannel::kTable = ChannelRows();

ExchangeChannel::~ExchangeChannel() = default;

// This is a linear search over the channel list given in Surroundings. Null entries are skipped,
// the first channel of the exchange is returned, and the result is nullptr when there is none.
ExchangeChannel* ExchangeChannel::Find(const Surroundings& around, Exchange exchange) {
  for (const auto& c : around.channels)
    if (c && c->Place().exchange == exchange) return c.get();
  return nullptr;
}

// Does nothing when there is no connection (replay only) or no parser yet. For example, the NSE
// and NCDEX parsers stay null until CreateParser runs.
void ExchangeChannel::LinkParser(FeedReceiver* connection, const Component* parser) {
  if (connection && parser) connection->SetDecodedBy(parser->Name());
}

namespace {

// The NSE feeds' framing: one ProcessBlock for every parser derived from it.
void EnterNsePacketParser(DataCallback& blocks, TNSEPacketParser* parser) {
  blocks.Set(parser, &TNSEPacketParser::ProcessBlock);
}

// The BSE and MCX parsers take a pointer and a length.
template <typename Parser>
void EnterBlockParser(DataCallback& blocks, Parser* parser) {
  // The lambda holds only the raw parser pointer and narrows the span size to int32_t for the
  // parser's pointer-and-length signature. The entry is valid only while the channel owns that
  // parser, which is why ExchangeFeeds unplugs before destroying channels.
  blocks.Set([parser](const std::string& source, int32_t number, TDateTime time, std::span<const uint8_t> data) {
    parser->ProcessBlock(source, number, time, data.data(), static_cast<int32_t>(data.size()));
  });
}

// The connection and the replay take the parser's entry.
void Plug(const ExchangeChannel::Surroundings& around, TFileBlockRoutes::Kind replay, DataCallback& blocks) {
  // The replay route of this Kind gets the same entry as the connection. The connection is skipped
  // when it is null.
  around.replay.Parser(replay) = blocks;
  if (around.connection) around.connection->SetDataCallbacks(blocks);
}

// Every channel has a parser and a builder of its own exchange's kind.
template <typename Channel>
class ChannelParts : public ExchangeChannel {
 public:
  using ExchangeChannel::ExchangeChannel;
  // Returns null for the NSE and NCDEX channels until CreateParser has run.
  Component* Parser() override { return Self().parser_.get(); }
  Component& Builder() override { return *Self().builder_; }
  TTickBatchOutput& Output() override { return Self().builder_->Output(); }

 private:
  // The cast is to the derived class named in the template argument. Each channel befriends
  // ChannelParts so these accessors can reach its private parser_ and builder_.
  Channel& Self() { return static_cast<Channel&>(*this); }
};

class BseChannel : public ChannelParts<BseChannel> {
  friend ChannelParts<BseChannel>;

 public:
  // The BSE parser exists from construction, so both parts can be placed on the console menu here.
  // The NSE channels cannot do this because their parser comes later.
  explicit BseChannel(const Row& row) : ChannelParts(row) {
    parser_->SetMenu(row.menu, "Parser");
    builder_->SetMenu(row.menu, "Build Tick2");
  }
  // The entry reaches the connection and the replay before the parser's record events are bound.
  // The builder is started, and the parser initialised, in between.
  void Wire(const Surroundings& around) override {
    LinkParser(around.connection, parser_.get());
    EnterBlockParser(blocks_, parser_.get());
    Plug(around, Place().replay, blocks_);
    builder_->Start(true);
    parser_->Init();
    parser_->OnMarketPicture.Set(builder_.get(), &TFormIML2Tick2::OnMarketPictureTick);
    parser_->OnIndex.Set(builder_.get(), &TFormIML2Tick2::OnIndexTick);
    parser_->OnTick.Set(builder_.get(), &TFormIML2Tick2::OnTickRecord);
  }
  // For BSE both switches sit on the builder; the parser has no five-level setting.
  void SetFiveLevels(bool on) override {
    builder_->five_levels = on;
    builder_->switches.send_totals = on;
  }
  // BSE is the only channel that overrides this switch; every other channel keeps the base no-op.
  void SetNFCast(bool on) override { parser_->use_nfcast = on; }
  // Both cash markets share one cash table: this builder's.
  TCashScripsTable& CashTable() { return builder_->CashTable(); }

 private:
  std::unique_ptr<TFormParserBSE> parser_ = std::make_unique<TFormParserBSE>();
  std::unique_ptr<TFormIML2Tick2> builder_ = std::make_unique<TFormIML2Tick2>();
};

class NseFOChannel : public ChannelParts<NseFOChannel> {
  friend ChannelParts<NseFOChannel>;

 public:
  explicit NseFOChannel(const Row& row) : ChannelParts(row) {}
  void CreateParser() override { parser_ = std::make_unique<TFormParserNSEFO>(); }
  // Dereferences parser_, so CreateParser must run first. Pictures and open interest go to the
  // contracts builder, while field updates and market status go to the separate status builder.
  void Wire(const Surroundings& around) override {
    builder_->Start();
    TFormParserNSEFO& parser = *parser_;
    parser.OnMarketPicture.Set(builder_.get(), &TFormNseFO2Tick2::OnMarketPicture);
    parser.OnOpenInterest.Set(builder_.get(), &TFormNseFO2Tick2::OnOpenInterest);
    parser.OnOpenInterestRange.Set(builder_.get(), &TFormNseFO2Tick2::OnOpenInterestRange);
    parser.OnFieldUpdate.Set(status_.get(), &TFormNSEFO2Tick6::FieldUpdate);
    parser.OnMarketStatus.Set(status_.get(), &TFormNSEFO2Tick6::MarketStatus);
    EnterNsePacketParser(blocks_, parser_.get());
    Plug(around, Place().replay, blocks_);
    LinkParser(around.connection, parser_.get());
    // The rebuild builder's lot lookup is bound to this channel's builder. ExchangeFeeds'
    // destructor clears it before the channels are destroyed.
    around.rebuild.MarketLotForScrip.Set(builder_.get(), &TFormNseFO2Tick2::MarketLotForScrip);
  }
  void SetFiveLevels(bool on) override {
    // The check is needed because the switch may be set before CreateParser has made the parser.
    if (parser_) parser_->five_levels = on;
    builder_->five_levels = on;
    builder_->send_totals = on;
  }
  TFormNseFO2Tick2& Contracts() { return *builder_; }
  // The derivatives' status updates, currency's too.
  TFormNSEFO2Tick6& Status() { return *status_; }

 private:
  std::unique_ptr<TFormNseFO2Tick2> builder_ = std::make_unique<TFormNseFO2Tick2>();
  std::unique_ptr<TFormNSEFO2Tick6> status_ = std::make_unique<TFormNSEFO2Tick6>();
  // Null until CreateParser runs.
  std::unique_ptr<TFormParserNSEFO> parser_;
};

class NseCashChannel : public ChannelParts<NseCashChannel> {
  friend ChannelParts<NseCashChannel>;

 public:
  explicit NseCashChannel(const Row& row) : ChannelParts(row) {}
  void CreateParser() override { parser_ = std::make_unique<TFormParserNSECM>(); }
  // Keeps the connection and the F&O channel for SetSinglePort. derivatives_ stays null when there
  // is no F&O channel.
  void Wire(const Surroundings& around) override {
    connection_ = around.connection;
    derivatives_ = Find(around, Exchange::NseFO);
    // Create makes a BseChannel for every Bse row, so the cast matches what Find returns. With no
    // BSE channel, the builder keeps its own cash table.
    if (auto* bse = static_cast<BseChannel*>(Find(around, Exchange::Bse))) builder_->UseCashTable(&bse->CashTable());
    builder_->Start(false);
    TFormParserNSECM& parser = *parser_;
    parser.OnMarketPicture.Set(builder_.get(), &TFormNseCM2Tick2::OnMarketPicture);
    parser.OnIndex.Set(builder_.get(), &TFormNseCM2Tick2::OnIndex);
    parser.OnSignal.Set(builder_.get(), &TFormNseCM2Tick2::OnSignal);
    parser.OnFieldUpdate.Set(status_.get(), &TFormNSECM2Tick6::FieldUpdate);
    parser.OnMarketStatus.Set(status_.get(), &TFormNSECM2Tick6::MarketStatus);
    // The connection is plugged by the single-port switch.
    EnterNsePacketParser(blocks_, parser_.get());
    // Only the replay route is set here. The connection receives nothing until SetSinglePort is
    // called after Wire.
    around.replay.Parser(Place().replay) = blocks_;
  }
  // A block of the connection: to the cash parser, or with the single port
  // on to the F&O parser as well.
  void SetSinglePort(bool on) override {
    if (on) {
      // With the port on, each block from the NSE cash connection is given to the cash parser
      // first and then to F&O's entry. F&O's entry is still empty if F&O has not been wired.
      connection_blocks_.Set([this](const std::string& source, int32_t number, TDateTime time,
                                    std::span<const uint8_t> block) {
        if (parser_) parser_->ProcessBlock(source, number, time, block);
        if (derivatives_) derivatives_->Blocks()(source, number, time, block);
      });
    } else if (parser_) {
      // With the port off, the connection feeds the cash parser alone.
      EnterNsePacketParser(connection_blocks_, parser_.get());
    } else {
      // With the port off and no parser, the connection entry is emptied.
      connection_blocks_.Clear();
    }
    // All three of the connection's data callbacks take the same road.
    if (connection_) connection_->SetDataCallbacks(connection_blocks_);
    // With the single port on, F&O's errors stay on its parser's own panel.
    LinkParser(connection_, parser_.get());
  }
  // Besides emptying the parser's entry, this drops the connection pointer, so a later
  // SetSinglePort cannot plug the connection again.
  void Unplug() override {
    ExchangeChannel::Unplug();
    connection_blocks_.Clear();
    connection_ = nullptr;
  }
  DataCallback& ConnectionBlocks() override { return connection_blocks_; }
  void SetFiveLevels(bool on) override {
    if (parser_) parser_->five_levels = on;
    builder_->five_levels = on;
    builder_->send_totals = on;
  }

 private:
  std::unique_ptr<TFormNseCM2Tick2> builder_ = std::make_unique<TFormNseCM2Tick2>();
  std::unique_ptr<TFormNSECM2Tick6> status_ = std::make_unique<TFormNSECM2Tick6>();
  std::unique_ptr<TFormParserNSECM> parser_;
  FeedReceiver* connection_ = nullptr;
  ExchangeChannel* derivatives_ = nullptr;
  DataCallback connection_blocks_;
};

class NseCurrencyChannel : public ChannelParts<NseCurrencyChannel> {
  friend ChannelParts<NseCurrencyChannel>;

 public:
  explicit NseCurrencyChannel(const Row& row) : ChannelParts(row) {}
  void CreateParser() override { parser_ = std::make_unique<TFormParserNSECurFut>(); }
  void Wire(const Surroundings& around) override {
    // Expects an F&O channel among the channels. Currency builds on F&O's futures and options
    // tables and sends its status records to F&O's status builder.
    auto* fo = static_cast<NseFOChannel*>(Find(around, Exchange::NseFO));
    builder_->UseTables(&fo->Contracts().FutTable(), &fo->Contracts().OptTable());
    builder_->Start();
    TFormParserNSECurFut& parser = *parser_;
    EnterNsePacketParser(blocks_, parser_.get());
    Plug(around, Place().replay, blocks_);
    LinkParser(around.connection, parser_.get());
    parser.OnMarketPicture.Set(builder_.get(), &TFormNseCF2Tick2::OnMarketPicture);
    parser.OnOpenInterest.Set(builder_.get(), &TFormNseCF2Tick2::OnOpenInterest);
    parser.OnFieldUpdate.Set(&fo->Status(), &TFormNSEFO2Tick6::FieldUpdate);
    parser.OnMarketStatus.Set(&fo->Status(), &TFormNSEFO2Tick6::MarketStatus);
  }
  void SetFiveLevels(bool on) override {
    if (parser_) parser_->five_levels = on;
    builder_->five_levels = on;
    builder_->send_totals = on;
  }

 private:
  std::unique_ptr<TFormNseCF2Tick2> builder_ = std::make_unique<TFormNseCF2Tick2>();
  std::unique_ptr<TFormParserNSECurFut> parser_;
};

class McxChannel : public ChannelParts<McxChannel> {
  friend ChannelParts<McxChannel>;

 public:
  // Only the MCX builder is given the io_context. Its parser, like BSE's, exists from
  // construction.
  McxChannel(const Row& row, boost::asio::io_context& io)
      : ChannelParts(row), builder_(std::make_unique<TFormMCXExchFeed2Tick2>(io)) {
    parser_->SetMenu(row.menu, "Parser");
    builder_->SetMenu(row.menu, "Build Tick2");
  }
  void Wire(const Surroundings& around) override {
    LinkParser(around.connection, parser_.get());
    EnterBlockParser(blocks_, parser_.get());
    Plug(around, Place().replay, blocks_);
    parser_->OnMarketPicture.Set(builder_.get(), &TFormMCXExchFeed2Tick2::OnMarketPictureTick);
    parser_->OnOpenInterest.Set(builder_.get(), &TFormMCXExchFeed2Tick2::OnOpenInterestTick);
    builder_->Start();
  }
  // MCX has only the totals switch, so five levels on or off just turns sending totals on or off.
  void SetFiveLevels(bool on) override { builder_->switches.send_totals = on; }

 private:
  std::unique_ptr<TFormParserMCXExchFeed> parser_ = std::make_unique<TFormParserMCXExchFeed>();
  std::unique_ptr<TFormMCXExchFeed2Tick2> builder_;
};

class NcdexChannel : public ChannelParts<NcdexChannel> {
  friend ChannelParts<NcdexChannel>;

 public:
  explicit NcdexChannel(const Row& row) : ChannelParts(row) {}
  void CreateParser() override { parser_ = std::make_unique<TFormParserNCX>(); }
  void Wire(const Surroundings& around) override {
    // A missing token file leaves the list empty (one log line in the builder).
    builder_->Start();
    TFormParserNCX& parser = *parser_;
    parser.OnMarketPicture.Set(builder_.get(), &TFormNCX2Tick2::OnMarketPictureTick);
    parser.OnOpenInterest.Set(builder_.get(), &TFormNCX2Tick2::OnOpenInterestTick);
    // The builder is cast to TDerivativesTickBuilder so the object matches the class of the member
    // pointer passed for the signal event.
    parser.OnSignal.Set(static_cast<TDerivativesTickBuilder*>(builder_.get()), &TDerivativesTickBuilder::OnSignal);
    EnterNsePacketParser(blocks_, parser_.get());
    Plug(around, Place().replay, blocks_);
    LinkParser(around.connection, parser_.get());
  }
  void SetFiveLevels(bool on) override {
    builder_->five_levels = on;
    builder_->send_totals = on;
  }

 private:
  std::unique_ptr<TFormNCX2Tick2> builder_ = std::make_unique<TFormNCX2Tick2>();
  std::unique_ptr<TFormParserNCX> parser_;
};

}  // namespace

// Every Exchange enumerator has a case, so nullptr comes back only for a value outside the enum.
std::unique_ptr<ExchangeChannel> ExchangeChannel::Create(const Row& row, boost::asio::io_context& io) {
  switch (row.exchange) {
    case Exchange::Bse:
      return std::make_unique<BseChannel>(row);
    case Exchange::NseCash:
      return std::make_unique<NseCashChannel>(row);
    case Exchange::NseFO:
      return std::make_unique<NseFOChannel>(row);
    case Exchange::NseCurrency:
      return std::make_unique<NseCurrencyChannel>(row);
    case Exchange::Mcx:
      return std::make_unique<McxChannel>(row, io);
    case Exchange::Ncdex:
      return std::make_unique<NcdexChannel>(row);
  }
  return nullptr;
}
