/*
 * This class owns one feed connection for every kExchanges row, MCXSX included, and one channel
 * for every kTable row, plus the feed watch and the builders' batch outputs. The constructor
 * creates the channels; CreateConnections, CreateParsers and then Wire for each ChannelSteps entry
 * follow. Wire looks the connection up by the row's name, so a channel wired before
 * CreateConnections gets a null connection and replay only. Every builder's batches go to Ingest
 * as Feed input.
 */
#include "core/ExchangeFeeds.h"

#include <algorithm>
#include <exception>

#include "core/Exchanges.h"
#include "ticks/Tick2Builder.h"
#include "ticks/TickBatchOutput.h"

ExchangeFeeds::ExchangeFeeds(boost::asio::io_context& io, Ingest& ingest, TFormTick2Builder& rebuild,
                             TFileBlockRoutes& replay, TFrameMemo& notes)
    : io_(io), ingest_(ingest), rebuild_(rebuild), replay_(replay), notes_(notes) {
  for (const auto& row : ExchangeChannel::kTable) channels_.push_back(ExchangeChannel::Create(row, io_));
}

// Unplugging comes first so no block reaches a parser being destroyed. The watch goes before the
// connections it watches. The rebuild callback bound to F&O's builder is cleared, and pop_back
// then destroys the channels last-first, so currency goes before the F&O tables it uses.
ExchangeFeeds::~ExchangeFeeds() {
  Unplug();
  feed_watch_.reset();
  connections_.clear();
  rebuild_.MarketLotForScrip.Clear();
  while (!channels_.empty()) channels_.pop_back();
}

void ExchangeFeeds::CreateConnections(const std::string& served) {
  for (const ExchangeRow& row : kExchanges) {
    auto c = std::make_unique<FeedReceiver>(io_, row.connection);
    c->SetMenu(row.menu, row.entry);
    // A connection is made for every row. The served set only decides whether its menu entry is
    // visible.
    c->SetVisible(Serves(served, row));
    // What was receiving at the last save receives again: the daily restart
    // must not leave a feed closed.
    c->ReopenSaved();
    connections_.push_back(std::move(c));
  }
  feed_watch_ = std::make_unique<TFormFeedWatch>(io_);
  for (auto& c : connections_) feed_watch_->Watch(c.get());
  feed_watch_->Start();
}

void ExchangeFeeds::CreateParsers() {
  for (auto& channel : channels_) channel->CreateParser();
}

std::vector<ExchangeFeeds::ChannelStep> ExchangeFeeds::ChannelSteps() {
  std::vector<ChannelStep> steps;
  for (auto& channel : channels_) steps.push_back({channel->Place().step, channel.get()});
  return steps;
}

void ExchangeFeeds::Wire(ExchangeChannel& channel) {
  // The whole channel list is passed along, so Find in a channel can see every channel made by the
  // constructor.
  channel.Wire({Connection(channel.Place().connection), replay_, rebuild_, channels_});
  TTickBatchOutput& out = channel.Output();
  // Only the tick bytes are forwarded; the other batch fields are ignored.
  out.OnTickBatch.Set([this](int32_t, char, const std::string&, const Bytes& ticks, int32_t, uint8_t) {
    ingest_.Take(IngestSource::Feed, ticks);
  });
  // Wiring the same channel twice leaves its output listed once.
  if (std::find(batch_outputs_.begin(), batch_outputs_.end(), &out) == batch_outputs_.end())
    batch_outputs_.push_back(&out);
}

void ExchangeFeeds::FlushOldBatches() {
  for (TTickBatchOutput* out : batch_outputs_) {
    // An exception from one output is noted, and the remaining outputs are still flushed.
    try {
      out->FlushTicks();
    } catch (const std::exception& e) {
      notes_.AddStamped(std::string("Tick batch: ") + e.what());
    }
  }
}

void ExchangeFeeds::Unplug() {
  for (auto& channel : channels_) {
    if (auto* c = Connection(channel->Place().connection)) c->ClearDataCallbacks();
    channel->Unplug();
  }
}

void ExchangeFeeds::SetFiveLevels(bool on) {
  for (auto& channel : channels_) channel->SetFiveLevels(on);
}

void ExchangeFeeds::SetSinglePort(bool on) {
  for (auto& channel : channels_) channel->SetSinglePort(on);
}

void ExchangeFeeds::SetNFCast(bool on) {
  for (auto& channel : channels_) channel->SetNFCast(on);
}

// Names are compared with SameText. The first match wins, and the result is nullptr when no
// connection has that name.
FeedReceiver* ExchangeFeeds::Connection(const std::string& name) {
  for (auto& c : connections_)
    if (SameText(c->Name(), name)) return c.get();
  return nullptr;
}

ExchangeChannel* ExchangeFeeds::Channel(ExchangeChannel::Exchange exchange) {
  for (auto& channel : channels_)
    if (channel->Place().exchange == exchange) return channel.get();
  return nullptr;
}
