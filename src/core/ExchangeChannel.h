#pragma once
// One exchange's path through the server: its feed connection's blocks (and
// the feed-file replay's) into its parser, the parser's records into its tick
// builder, the builder's batches out to the data log. Every exchange with a
// channel is a row of kExchanges; what differs between them stays behind
// this interface.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/Exchanges.h"
#include "support/DataCallback.h"
#include "support/FileReader.h"

namespace boost::asio {
class io_context;
}
class Component;
class FeedReceiver;
class TFormTick2Builder;
class TTickBatchOutput;

class ExchangeChannel {
 public:
  using Exchange = ::Exchange;
  struct Row {
    Exchange exchange;
    const char* connection;  // the feed connection's name
    const char* step;        // the wiring step's name in the start-up log
    TFileBlockRoutes::Kind replay;
    const char* menu;  // where the parts sit on the console
  };
  // The exchanges of kExchanges that have a channel, in its order.
  static const std::array<Row, ExchangeChannelCount()> kTable;

  // What a channel is wired to besides its own parts.
  struct Surroundings {
    FeedReceiver* connection;  // nullptr: replay only
    TFileBlockRoutes& replay;
    TFormTick2Builder& rebuild;
    const std::vector<std::unique_ptr<ExchangeChannel>>& channels;  // those wired before it
  };

  // Builds the builder, and the parser of the exchanges whose parser lives
  // from creation (BSE, MCX).
  static std::unique_ptr<ExchangeChannel> Create(const Row& row, boost::asio::io_context& io);
  virtual ~ExchangeChannel();

  const Row& Place() const { return row_; }
  // The parser of the NSE and NCDEX feeds is made with the connections.
  virtual void CreateParser() {}
  // connection -> parser -> builder -> batch output, the replay route, and
  // the builder started.
  virtual void Wire(const Surroundings& around) = 0;
  // No more blocks reach the parser.
  virtual void Unplug() { blocks_.Clear(); }

  // The parser's entry (empty before wiring).
  DataCallback& Blocks() { return blocks_; }
  // What the connection's blocks go to (NSE cash: both NSE parsers with the single port on).
  virtual DataCallback& ConnectionBlocks() { return blocks_; }
  virtual Component* Parser() = 0;
  virtual Component& Builder() = 0;
  // As the exchange's own types, for a caller that knows which channel it holds.
  template <class P>
  P* ParserAs() { return static_cast<P*>(Parser()); }
  template <class B>
  B& BuilderAs() { return static_cast<B&>(Builder()); }
  virtual TTickBatchOutput& Output() = 0;

  // Operator switches.
  virtual void SetFiveLevels(bool on) = 0;
  virtual void SetNFCast(bool) {}
  virtual void SetSinglePort(bool) {}

 protected:
  explicit ExchangeChannel(const Row& row) : row_(row) {}
  static ExchangeChannel* Find(const Surroundings& around, Exchange exchange);
  // The console shows a parser's decode errors on its connection's row.
  static void LinkParser(FeedReceiver* connection, const Component* parser);

  DataCallback blocks_;

 private:
  const Row& row_;
};
