#include "store/OHLTableCBv5.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr const char* kMainKey = "Mainkey";

int32_t QuantityFromFixed(int64_t value) {
  const int64_t q = std::llround(static_cast<double>(value) / 10000.0);
  return static_cast<int32_t>(std::clamp<int64_t>(q, INT32_MIN, INT32_MAX));
}

// The day's total quantity is unsigned: its 4-byte integer column holds the
// same bits, read back as uint32.
uint32_t TotalOf(const TCbField& f) { return static_cast<uint32_t>(f.AsInt()); }
void SetTotal(TCbField& f, uint32_t qty) { f.AssignInt(static_cast<int32_t>(qty)); }

TOHLCRow BlankRow(char exch, int32_t scrip, int32_t time = 0) {
  TOHLCRow row;
  row.Exch = exch;
  row.ScripNo = scrip;
  row.Time = time;
  return row;
}

}  // namespace

TOHLCTable::TOHLCTable() { SetDefaultName("OHLCV5"); }

const std::vector<TFieldDef>& TOHLCTable::FieldDefs() {
  static const std::vector<TFieldDef> defs = {
      {"ScripNo", 'I', 4},    {"Exch", 'C', 1},      {"Timeno", 'I', 4},     {"PCloseRate", 'Y', 8},
      {"OpenRate", 'Y', 8},   {"HighRate", 'Y', 8},  {"LowRate", 'Y', 8},    {"LastRate", 'Y', 8},
      {"OCloseRate", 'Y', 8}, {"AvgRate", 'Y', 8},   {"QtyFactor", 'I', 4},  {"TotalQty", 'I', 4},
      {"Trades", 'I', 4},     {"OpenInt", 'I', 4},   {"BidRate", 'Y', 8},    {"OfferRate", 'Y', 8},
  };
  return defs;
}

const std::vector<TTagDef>& TOHLCTable::TagDefs() {
  static const std::vector<TTagDef> defs = {{kMainKey, "ScripNo"}};
  return defs;
}

int TOHLCTable::OpenOHLC() {
  if (OpenTable("OHLCV5", FieldDefs(), TagDefs()) != 0) return -1;
  if (!LookUp({{&scrip_, "ScripNo"},
               {&exch_, "Exch"},
               {&time_, "Timeno"},
               {&pclose_, "PCloseRate"},
               {&open_, "OpenRate"},
               {&high_, "HighRate"},
               {&low_, "LowRate"},
               {&last_, "LastRate"},
               {&oclose_, "OCloseRate"},
               {&avg_, "AvgRate"},
               {&factor_, "QtyFactor"},
               {&total_, "TotalQty"},
               {&trades_, "Trades"},
               {&open_int_, "OpenInt"},
               {&bid_, "BidRate"},
               {&offer_, "OfferRate"}}) ||
      !Data()->SelectTag(kMainKey)) {
    LogError("OHLCV5: the table lacks its fields or tag");
    CloseTable();
    return -1;
  }
  return 0;
}

bool TOHLCTable::SeekScrip(int32_t scrip) {
  return Guarded("SeekScrip", false, [&](TCbTable& t) { return t.SeekNumber(scrip) == TSeekResult::Found; });
}

TOHLCRow TOHLCTable::Current() {
  TOHLCRow row;
  const std::string exch = exch_->Bytes();
  row.Exch = exch[0];
  row.ScripNo = scrip_->AsInt();
  row.Time = time_->AsInt();
  row.PClose = pclose_->AsCurrency();
  row.Open = open_->AsCurrency();
  row.High = high_->AsCurrency();
  row.Low = low_->AsCurrency();
  row.Last = last_->AsCurrency();
  row.Close = oclose_->AsCurrency();
  row.Avg = avg_->AsCurrency();
  row.TotalQty = TotalOf(*total_);
  row.Trades = trades_->AsInt();
  row.OpenInt = open_int_->AsInt();
  row.QtyFactor = factor_->AsInt();
  row.Bid = bid_->AsCurrency();
  row.Offer = offer_->AsCurrency();
  return row;
}

bool TOHLCTable::ReadRow(char exch, int32_t scrip, TOHLCRow& row) {
  row = BlankRow(exch, scrip);
  return Guarded("ReadRow", false, [&](TCbTable& t) {
    if (t.SeekNumber(scrip) != TSeekResult::Found) return false;
    row = Current();
    if (row.Avg > row.High || row.Avg < row.Low) row.Avg = row.Last;
    return true;
  });
}

void TOHLCTable::AppendFrom(TCbTable& t, const TOHLCRow& row) {
  t.AppendBlank();
  const int64_t pclose = row.PClose > 0 ? row.PClose : oclose_->AsCurrency();
  exch_->AssignBytes(std::string(1, row.Exch));
  scrip_->AssignInt(row.ScripNo);
  time_->AssignInt(row.Time);
  pclose_->AssignCurrency(pclose);
  open_->AssignCurrency(row.Open);
  high_->AssignCurrency(row.High);
  low_->AssignCurrency(row.Low);
  last_->AssignCurrency(row.Last);
  oclose_->AssignCurrency(row.Close);
  avg_->AssignCurrency(row.Avg);
  SetTotal(*total_, row.TotalQty);
  trades_->AssignInt(row.Trades);
  open_int_->AssignInt(row.OpenInt);
  factor_->AssignInt(row.QtyFactor);
  bid_->AssignCurrency(row.Bid);
  offer_->AssignCurrency(row.Offer);
}

TRowChange TOHLCTable::UpdateTrade(char exch, int32_t scrip, int32_t open_interest, int64_t rate, uint32_t qty,
                                   int32_t time) {
  return Guarded("UpdateTrade", TRowChange{}, [&](TCbTable& t) {
    TRowChange result;
    if (t.SeekNumber(scrip) != TSeekResult::Found) {
      TOHLCRow row = BlankRow(exch, scrip, time);
      row.Open = row.High = row.Low = row.Last = row.Avg = rate;
      row.TotalQty = qty;
      row.Trades = 1;
      row.OpenInt = open_interest;
      AppendFrom(t, row);
      t.Append();
      result.appended = true;
      return result;
    }
    const int64_t f = std::max(1, factor_->AsInt());
    const uint32_t before = TotalOf(*total_);
    if (before <= qty) {
      result.changed = true;
      const int64_t stored = time_->AsInt();
      if (time > stored || time < stored - 10) time_->AssignInt(time);
      last_->AssignCurrency(rate);
      SetTotal(*total_, qty);
    }
    if (open_->AsCurrency() <= 0) open_->AssignCurrency(rate);
    if (high_->AsCurrency() < rate) high_->AssignCurrency(rate);
    if (low_->AsCurrency() > rate || low_->AsCurrency() <= 0) low_->AssignCurrency(rate);
    if (qty >= before && qty != 0) {
      // The traded value in fixed point x quantity: exact in 128 bits.
      const __int128 value = static_cast<__int128>(before) * avg_->AsCurrency() * f +
                             static_cast<__int128>(rate) * (static_cast<int64_t>(qty) - before) * f;
      // A rate far outside any market (a corrupt feed) saturates instead of
      // overflowing the currency field.
      constexpr long double kMaxRupees = static_cast<long double>(INT64_MAX / 10000);
      const long double rupees = std::clamp(
          static_cast<long double>(value) / (static_cast<long double>(qty) * f) / 10000.0L, -kMaxRupees, kMaxRupees);
      avg_->AssignCurrency(static_cast<int64_t>(std::llroundl(rupees)) * 10000);
      open_int_->AssignInt(open_interest);
      if (before < qty) trades_->AssignInt(static_cast<int64_t>(trades_->AsInt()) + 1);
    }
    t.Update();
    return result;
  });
}

TRowChange TOHLCTable::UpdateBidOffer(char exch, int32_t scrip, int64_t bid, int64_t offer, int32_t time) {
  return Guarded("UpdateBidOffer", TRowChange{}, [&](TCbTable& t) {
    TRowChange result;
    const bool found = t.SeekNumber(scrip) == TSeekResult::Found;
    if (!found) AppendFrom(t, BlankRow(exch, scrip, time));
    bid_->AssignCurrency(bid);
    offer_->AssignCurrency(offer);
    if (found) {
      t.Update();
      result.changed = true;
    } else {
      t.Append();
      result.appended = true;
    }
    return result;
  });
}

TRowChange TOHLCTable::UpdateQuoteField(char exch, int32_t scrip, int64_t value, const std::string& name,
                                        int32_t time) {
  return Guarded("UpdateQuoteField", TRowChange{}, [&](TCbTable& t) {
    TRowChange result;
    bool quantity;
    if (!Named(name, quantity)) return result;
    if (t.SeekNumber(scrip) != TSeekResult::Found) {
      TOHLCRow row = BlankRow(exch, scrip, time);
      row.Trades = 0;
      AppendFrom(t, row);
      SetFieldByName(name, value);
      t.Append();
      result.appended = true;
      return result;
    }
    if (time < time_->AsInt()) return result;
    int64_t stored = 0;
    if (GetFieldByName(name, stored) && stored != value) {
      result.changed = true;
      time_->AssignInt(time);
      SetFieldByName(name, value);
      t.Update();
    }
    return result;
  });
}

bool TOHLCTable::GetBidOffer(int32_t scrip, int64_t& bid, int64_t& offer) {
  bid = offer = 0;
  return Guarded("GetBidOffer", false, [&](TCbTable& t) {
    if (t.SeekNumber(scrip) != TSeekResult::Found) return false;
    bid = bid_->AsCurrency();
    offer = offer_->AsCurrency();
    return true;
  });
}

// "OC" names the last rate, as "LR" does: the close column is never set by name.
TCbField* TOHLCTable::Named(const std::string& name, bool& quantity) {
  quantity = false;
  if (name == "PC") return pclose_;
  if (name == "OP") return open_;
  if (name == "HI") return high_;
  if (name == "LO") return low_;
  if (name == "LR" || name == "OC") return last_;
  if (name == "AR") return avg_;
  if (name == "B1") return bid_;
  if (name == "O1") return offer_;
  quantity = true;
  if (name == "TQ") return total_;
  if (name == "TC") return trades_;
  if (name == "OI") return open_int_;
  return nullptr;
}

bool TOHLCTable::SetFieldByName(const std::string& name, int64_t value) {
  return Guarded("SetFieldByName", false, [&](TCbTable&) {
    bool quantity;
    TCbField* field = Named(name, quantity);
    if (!field) return false;
    if (field == total_) {
      const int64_t q = std::llround(static_cast<double>(value) / 10000.0);
      SetTotal(*total_, static_cast<uint32_t>(std::clamp<int64_t>(q, 0, UINT32_MAX)));
    } else if (quantity) {
      field->AssignInt(QuantityFromFixed(value));
    } else if (field == avg_ && !(low_->AsCurrency() <= value && value <= high_->AsCurrency())) {
      avg_->AssignCurrency(last_->AsCurrency());
    } else {
      field->AssignCurrency(value);
    }
    return true;
  });
}

bool TOHLCTable::GetFieldByName(const std::string& name, int64_t& value) {
  value = 0;
  return Guarded("GetFieldByName", false, [&](TCbTable&) {
    bool quantity;
    TCbField* field = Named(name, quantity);
    if (!field) return false;
    const int64_t q = field == total_ ? int64_t{TotalOf(*field)} : field->AsInt();
    value = quantity ? q * 10000 : field->AsCurrency();
    return true;
  });
}
