#include "store/TradeTableCBv2.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "xbase/KeyExpression.h"
#include "support/Clock.h"

static_assert(std::endian::native == std::endian::little, "trade items are sent in host order");

namespace {

constexpr const char* kMainKey = "MAINKEY";
constexpr int kScripKeyWidth = 7;  // STR(TokenNo,7)

// The tick time of the midnight that ends today (tick times count seconds
// from 1998-12-01, date-time 36130).
int32_t NextMidnightTickTime() {
  const int64_t t = (static_cast<int64_t>(SystemClock().Today()) + 1 - 36130) * 86400;
  return t > INT32_MAX ? INT32_MAX : static_cast<int32_t>(t);
}

}  // namespace

TTradeTable::TTradeTable() { SetDefaultName("TradesV2"); }

const std::vector<TFieldDef>& TTradeTable::FieldDefs() {
  static const std::vector<TFieldDef> defs = {
      {"EXCH", 'C', 1},     {"TokenNo", 'I', 4},  {"TIMENO", 'I', 4}, {"BUYSELL", 'C', 1},
      {"TOTALQTY", 'I', 4}, {"LASTRATE", 'I', 4}, {"MARK", 'C', 1},
  };
  return defs;
}

const std::vector<TTagDef>& TTradeTable::TagDefs() {
  static const std::vector<TTagDef> defs = {{kMainKey, "STR(TokenNo,7) + STR(TOTALQTY)"}};
  return defs;
}

int TTradeTable::OpenTrades() {
  if (OpenTable("TradesV2", FieldDefs(), TagDefs()) != 0) return -1;
  if (!LookUp({{&exch_, "Exch"},
               {&token_, "TokenNo"},
               {&time_, "timeno"},
               {&buysell_, "buysell"},
               {&qty_, "totalqty"},
               {&rate_, "lastrate"},
               {&mark_, "mark"}}) ||
      !Data()->SelectTag(kMainKey)) {
    LogError("TradesV2: the table lacks its fields or tag");
    CloseTable();
    return -1;
  }
  Data()->SetIndexWritesDeferred(true);
  return 0;
}

void TTradeTable::FlushIndex() {
  Guarded("FlushIndex", false, [](TCbTable& t) {
    t.FlushIndexWrites();
    return true;
  });
}

void TTradeTable::AppendTrade(char exch, int32_t scrip, int32_t time, char flag, uint32_t qty, int32_t rate,
                              char mark) {
  Guarded("AppendTrade", false, [&](TCbTable& t) {
    t.AppendBlank();
    exch_->AssignBytes(std::string(1, exch));
    token_->AssignInt(scrip);
    time_->AssignInt(time);
    buysell_->AssignBytes(std::string(1, flag));
    qty_->AssignInt(static_cast<int32_t>(qty));  // the column holds the unsigned bits
    rate_->AssignInt(rate);
    mark_->AssignBytes(std::string(1, mark));
    t.Append();
    return true;
  });
}

int TTradeTable::ReadTradesForScrip(int32_t scrip, std::vector<uint8_t>& out) {
  return Guarded("ReadTradesForScrip", 0, [&](TCbTable& t) {
    // Scrip numbers wider than the key print as asterisks and share their
    // prefix: the walk goes on while the prefix matches and takes the
    // scrip's own rows only.
    const std::string prefix = FoxStr(scrip, kScripKeyWidth, 0);
    if (t.Seek(prefix, true) != TSeekResult::Found) return 0;
    // The key orders quantities as signed text, and quantities past 2^31
    // read as negative there: the scrip's rows are put in unsigned order here.
    struct Row {
      TTradeItem item;
      bool today;
    };
    std::vector<Row> rows;
    const int32_t cutoff = NextMidnightTickTime();
    for (bool ok = true; ok && t.CurrentKey().compare(0, prefix.size(), prefix) == 0; ok = t.Skip(1)) {
      if (token_->AsInt() != scrip) continue;
      const std::string flag = buysell_->Bytes();
      rows.push_back({{time_->AsInt(), static_cast<float>(rate_->AsInt() / 10000.0),
                       static_cast<uint32_t>(qty_->AsInt()), flag.empty() ? ' ' : flag[0]},
                      time_->AsInt() < cutoff});
    }
    const auto by_qty = [](const Row& a, const Row& b) { return a.item.Qty < b.item.Qty; };
    if (!std::is_sorted(rows.begin(), rows.end(), by_qty)) std::stable_sort(rows.begin(), rows.end(), by_qty);
    int count = 0;
    uint32_t q = 0;
    for (const Row& r : rows) {
      if (r.item.Qty > q && r.today) {
        const auto* p = reinterpret_cast<const uint8_t*>(&r.item);
        out.insert(out.end(), p, p + sizeof r.item);
        ++count;
      }
      q = r.item.Qty;
    }
    return count;
  });
}

std::vector<TTradeItem> DecodeTradeItems(const std::vector<uint8_t>& stream) {
  std::vector<TTradeItem> items(stream.size() / sizeof(TTradeItem));
  if (!items.empty()) std::memcpy(items.data(), stream.data(), items.size() * sizeof(TTradeItem));
  return items;
}
