#pragma once
// The exchange side of the server: one feed connection per exchange, the
// exchange channels behind them (parser -> tick builder -> Ingest), the
// silence watch over the feeds and the operator's feed switches.
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "core/ExchangeChannel.h"
#include "core/FeedWatch.h"
#include "core/Ingest.h"
#include "net/FeedReceiver.h"
#include "support/FileReader.h"

class TFormTick2Builder;
class TTickBatchOutput;

class ExchangeFeeds {
 public:
  // Builds every channel's builder (and the parsers that live from creation).
  ExchangeFeeds(boost::asio::io_context& io, Ingest& ingest, TFormTick2Builder& rebuild, TFileBlockRoutes& replay,
                TFrameMemo& notes);
  ~ExchangeFeeds();

  // The feed connections; an exchange's menu is shown only when it is served
  // (served: the letters of the exchange set, none for a relay).
  void CreateConnections(const std::string& served);
  void CreateParsers();
  // One step per channel, in the table's order: connection -> parser ->
  // builder -> Ingest, and the replay route.
  struct ChannelStep {
    const char* what;
    ExchangeChannel* channel;
  };
  std::vector<ChannelStep> ChannelSteps();
  void Wire(ExchangeChannel& channel);
  // Builders hand on what has waited long enough when the feed goes quiet.
  void FlushOldBatches();
  // No block reaches a parser any more.
  void Unplug();

  void SetFiveLevels(bool on);
  void SetSinglePort(bool on);
  void SetNFCast(bool on);

  FeedReceiver* Connection(const std::string& name);
  ExchangeChannel* Channel(ExchangeChannel::Exchange exchange);
  TFormFeedWatch* Watch() { return feed_watch_.get(); }

 private:
  boost::asio::io_context& io_;
  Ingest& ingest_;
  TFormTick2Builder& rebuild_;
  TFileBlockRoutes& replay_;
  TFrameMemo& notes_;
  std::vector<std::unique_ptr<FeedReceiver>> connections_;
  // In the table's order; destroyed in reverse, as a channel may use an earlier one's tables.
  std::vector<std::unique_ptr<ExchangeChannel>> channels_;
  std::unique_ptr<TFormFeedWatch> feed_watch_;
  std::vector<TTickBatchOutput*> batch_outputs_;  // every builder's, owned by the builders
};
