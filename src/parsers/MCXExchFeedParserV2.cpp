/*
 * Parses the MCX exchange feed one received block at a time. Each block goes into a buffer, which
 * is cut into length-prefixed compressed packets; each packet is inflated by the decompressor, and
 * the inflated bytes are walked as length-prefixed messages. Only market-by-price messages are
 * decoded; they go out as usable market pictures through OnMarketPicture, with their open interest
 * through OnOpenInterest. The buffer and the pending length are cleared after every block, so a
 * packet that runs past its block's end is counted as rejected, not carried into the next block.
 */
#include "parsers/MCXExchFeedParserV2.h"

#include <fmt/printf.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "support/Clock.h"
#include "support/CounterLabels.h"

namespace {

// Days from the TDateTime zero to the Unix epoch, so Unix seconds divided by 86400 and added to
// this give a TDateTime.
constexpr TDateTime kUnixEpoch = 25569.0;  // 1970-01-01

// Divides in double before narrowing, so 12345 paise gives 123.45.
float Rupees(int32_t paise) { return static_cast<float>(paise / 100.0); }
float NotBelowZero(float v) { return v < 0 ? 0.0f : v; }

// A double from the wire, rounded into an integer type; what is not a
// finite number in range gives 0 (or the nearest bound).
template <typename T>
T RoundInto(double v) {
  // NaN and infinities give 0; out-of-range values clamp to a bound rather than reaching an
  // undefined cast, so 3e10 into int32_t gives 2147483647.
  if (!std::isfinite(v)) return 0;
  v = std::nearbyint(v);
  if (v <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (v >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

// Strips spaces only, not tabs or newlines; an empty or all-space string gives "".
std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(' ');
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

}  // namespace

TFormParserMCXExchFeed::TFormParserMCXExchFeed()
    : Component("ParserMCX", "MCX Exch Feed Parser"), buffer_(kBufferSize) {
  AddSwitch("Parse Market  By Price ?", parse_market_by_price);
  AddSwitch("Show", show);
  AddCounter("PacketNo", blocks_, Metric::Total("blocks_total"));
  AddCounter("PCount", passes_, Metric::Total("passes_total"));
  AddCounter("MsgCount", msg_count_, Metric::Total("decoded_messages_total"));
  AddCounter("Msg 31038", msg_count_, Metric::Total("messages_total").Labelled("code", "31038"));
  SetCounterLabel(Name(), "Msg 31038", "31038 market by price");
  AddCounter("Packets", packets_, CounterKind::Total);
  AddCounter("Decompression failures", decompress_failures_, Metric::Total("decompress_failures_total"));
  AddCounter("Unknown codes", unknown_codes_, CounterKind::Total);
  AddCounter("Bytes", bytes_, Metric::Total("received_bytes_total"));
  AddCounter("Rejected", rejected_, Metric::Total("rejected_bytes_total"));
  AddCounter("LastMsgCode", last_code_, Metric::Level("last_message_code"));
  AddCounter("DataSize", data_size_, Metric::Level("last_message_bytes"));
  AddField("DataTime", [this] { return FormatDateTime("hh:nn:ss", last_time_); });
  AddCommand("Clear", [this] { Log().Clear(); });
}

void TFormParserMCXExchFeed::LogLine(const std::string& name, const std::string& text) {
  Log().Add(FormatDateTime("hh:nn:ss", Now()) + fmt::sprintf(" %s %s", name, Trim(text)));
}

void TFormParserMCXExchFeed::ProcessBlock(const std::string&, int32_t, TDateTime time, const uint8_t* data,
                                          int32_t length) {
  // A null or empty block is ignored and leaves every counter unchanged.
  if (!data || length <= 0) return;
  last_time_ = time;
  data_size_ = length;
  bytes_ += length;
  ++blocks_;
  // An exception from appending or parsing is logged and the rest of the block is dropped; the
  // clearing below runs in both cases.
  try {
    buffer_.Append(data, length);
    ProcessPackets(time);
  } catch (const std::exception& e) {
    LogLine("ProcessBlock", e.what());
  }
  buffer_.Clear();
  pending_ = -1;
}

void TFormParserMCXExchFeed::ProcessPackets(TDateTime) {
  // kMaxPasses caps the packets handled per block, and whatever is still unread afterwards is
  // rejected below.
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    ++passes_;
    if (pending_ < 0) {
      // Needs more than the length field itself, so a buffer holding only the length characters
      // stops here and is rejected below.
      if (buffer_.UnreadCount() <= static_cast<int32_t>(mcx::kLengthChars)) break;
      const int32_t c = mcx::ReadLengthField(buffer_.PeekPointer().first(mcx::kLengthChars));
      // A length out of range makes the whole remaining block unusable, since no packet boundary
      // can be found after it.
      if (c <= 0 || c > mcx::kMaxPacket) {
        LogLine("CheckHeader", fmt::sprintf("CompSize %d", 0));
        rejected_ += buffer_.UnreadCount();
        buffer_.Clear();
        return;
      }
      pending_ = c;
    }
    // An incomplete packet stops the loop, and its bytes count as rejected after the loop.
    if (buffer_.UnreadCount() < pending_ + static_cast<int32_t>(mcx::kLengthChars)) break;
    buffer_.Skip(mcx::kLengthChars);
    // The span views the buffer, so the packet is inflated and parsed before the buffer skips past
    // it.
    const std::span<const uint8_t> packet = buffer_.PeekPointer().first(static_cast<size_t>(pending_));
    UncompressPacket(packet);
    buffer_.Skip(pending_);
    pending_ = -1;
    if (buffer_.UnreadCount() == 0) break;
  }
  if (buffer_.UnreadCount() > 0) {
    LogLine("Removed", std::to_string(buffer_.UnreadCount()));
    rejected_ += buffer_.UnreadCount();
    buffer_.Clear();
  }
}

void TFormParserMCXExchFeed::UncompressPacket(std::span<const uint8_t> packet) {
  std::span<const uint8_t> messages;
  const int rc = decompressor_.Uncompress(packet, messages);
  // A failed packet is counted and logged, but its bytes were already framed, so later packets in
  // the block are still handled.
  if (rc != 0) {
    ++decompress_failures_;
    Log().Add(TMCXDecompressor::ErrorDescription(rc));
    return;
  }
  ++packets_;
  ParseMessages(messages);
}

void TFormParserMCXExchFeed::ParseMessages(std::span<const uint8_t> data) {
  TByteReader r(data);
  // Each message is a length field and then a header; its length counts the header plus the body.
  // The first non-market-by-price code, negative length or short body ends the rest of this
  // packet.
  while (r.Remaining() > mcx::kLengthChars) {
    const int32_t n = mcx::ReadLengthField(r.Bytes(mcx::kLengthChars));
    if (r.Remaining() < mcx::kHeaderSize) break;
    const auto header = r.Bytes(mcx::kHeaderSize);
    const int32_t code = header[mcx::kCodeAt] | header[mcx::kCodeAt + 1] << 8;
    last_code_ = code;
    const int32_t body_size = n - static_cast<int32_t>(mcx::kHeaderSize);
    if (code != mcx::kMarketByPrice) ++unknown_codes_;
    if (n < 0 || body_size < 0 || r.Remaining() < static_cast<size_t>(body_size) || code != mcx::kMarketByPrice) {
      Log().Add(fmt::sprintf("MsgCode %d Data %d ", code, body_size));
      break;
    }
    ++msg_count_;
    data_size_ = body_size;
    const auto body = r.Bytes(static_cast<size_t>(body_size));
    if (parse_market_by_price) MarketByPrice(body);
  }
}

void TFormParserMCXExchFeed::MarketByPrice(std::span<const uint8_t> body) {
  TIMLUsableMarketPicture p = MakeUsableMarketPicture('M');
  int32_t open_interest = 0;
  try {
    // Bytes beyond the 227 of the record are not read.
    TByteReader r(body.first(std::min(body.size(), mcx::kMbpBodySize)));
    const mcx::TMarketByPrice m = mcx::ReadMarketByPrice(r);
    if (!r.Ok()) throw std::runtime_error(fmt::sprintf("body of %d bytes, %d needed", body.size(), mcx::kMbpBodySize));
    p.ScripCode = m.Token;
    // DataTime is taken as Unix seconds: 86400 gives kUnixEpoch + 1.
    p.Time = kUnixEpoch + m.DataTime / 86400.0;
    p.PrevClose = Rupees(m.PrevClose);
    p.Open = Rupees(m.Open);
    p.High = NotBelowZero(Rupees(m.High));
    p.Low = NotBelowZero(Rupees(m.Low));
    p.LastRate = Rupees(m.LastRate);
    p.AvgRate = Rupees(m.AvgRate);
    p.CarriedQty = m.CarriedQty;
    p.TotalQty = m.TotalQty;
    // A wire value of 250 gives 25000.
    p.Turnover = RoundInto<int64_t>(m.Turnover / 100.0 * 10000.0);
    if (m.InstrumentKind == 'I') {
      // For index instruments the seconds into the UTC day replace the trade count; the negative
      // correction maps times before 1970 into 0..86399, so 90000 gives 3600 minus
      // kIndexTradesFrom.
      const double day_seconds = std::fmod(static_cast<double>(m.DataTime), 86400.0);
      p.Trades = RoundInto<int32_t>(day_seconds < 0 ? day_seconds + 86400.0 : day_seconds) - kIndexTradesFrom;
    } else {
      p.Trades = m.Trades;
    }
    p.TotalBuy = RoundInto<int32_t>(m.TotalBuy);
    p.TotalSell = RoundInto<int32_t>(m.TotalSell);
    for (int l = 0; l < 5; ++l) {
      p.BidQty[l] = m.Bid[l].Qty;
      p.BidRate[l] = Rupees(m.Bid[l].Rate);
      p.OfferRate[l] = Rupees(m.Offer[l].Rate);
      p.OfferQty[l] = m.Offer[l].Qty;
    }
    open_interest = m.OpenInterest;
  } catch (const std::exception& e) {
    Log().Add(std::string("Error 1 ") + e.what());
    return;
  }
  // Kept apart from the decoding so callback errors are logged as Error 2; a throw from
  // OnMarketPicture skips OnOpenInterest.
  try {
    OnMarketPicture(p);
    OnOpenInterest(p.ScripCode, open_interest, p.Time);
  } catch (const std::exception& e) {
    Log().Add(std::string("Error 2 ") + e.what());
  }
}
