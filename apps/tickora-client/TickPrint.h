// One record as the client prints it, whichever stream it came from.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "store/Tick2Record.h"

// A price at the exchange's precision: four decimals for currency
// derivatives, two elsewhere ("2420.65", not the float's "2420.6499").
std::string PriceText(char exchange, float price);

// The record's fields decoded: exchange and kind by name, price, quantity,
// volume and side where the kind has them, the time in ISO form.
nlohmann::ordered_json DecodedFields(const Tick2& t);

// The record's values after its time in a text line: "price=2420.65 qty=10 ...".
std::string ValuesText(const Tick2& t);

// Text mode starts with a header naming the columns and the date of the
// times (again whenever the date changes); JSON mode prints one object per
// record. `source_key`/`source` name where the record came from in the JSON
// line ("frame" and the message name, or "subject" and the NATS subject).
// synthetic: the mark of a record that is in no log ("ohl"), or null.
void PrintRecord(const Tick2& t, int64_t seq, const char* source_key, const std::string& source, bool json,
                 const char* synthetic = nullptr);
