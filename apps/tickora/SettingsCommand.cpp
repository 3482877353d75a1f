/*
 * Runs list, get and set on the settings store from a terminal. Before storing a name, set checks
 * it against the names the server reads: the fixed ones, the numbered UDP senders, and every
 * connection name joined with each per-connection suffix. When the name is not among them, set
 * suggests the closest one by case-insensitive edit distance. The scope is chosen from the flags
 * first, then from the scope the name is already stored in, and last from whether the value reads
 * as an integer. A usage error or an exception gives exit status 2, and a get that finds nothing
 * gives 1.
 */
#include "SettingsCommand.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <exception>
#include <vector>

#include "core/Exchanges.h"
#include "core/W5TickoraMain.h"
#include "net/UDPServer.h"
#include "support/Component.h"
#include "support/UtilsRegistry.h"

namespace {

// The names the server reads, so that a mistyped one is caught before it is
// stored where nothing will ever read it.
const char* const kPlainSettings[] = {
    "ConsoleToken",     "FanOutTimedOnly",   "IgnoreBOQtyChg",    "IgnoreSameLTP",   "NatsAckWaitMs",
    "NatsDuplicateWindowSec", "NatsMaxAgeSec", "NatsMaxMB",       "NatsMaxMsgs",     "NatsMaxPending",
    "NatsOutbox",       "NatsPassword",      "NatsPerRecordSubjects", "NatsReplicas", "NatsStream",
    "NatsToken",        "NatsUrl",
    "NatsUser",         "ParserSinglePort",  "RTSendB",           "RTSendC",         "RTSendF",
    "RTSendM",          "RTSendN",           "RTSendU",           "RTSendX",         "ReaderCPS",
    "ReaderDecodeTime", "ReaderFileName",    "ReaderFileSrc",     "ReaderFixedPacket", "ReaderIgnore",
    "ReaderInterval",   "ReaderPacketSize",  "ReaderPauseAfter",  "ReaderStartOffset", "UDPServerUDPSendPort",
    "W5TickoraFCast",   "q8nnfParser5BO",    "MakeT3",            "CSeqNo.",         "CMSaveRaw",
    "FOSaveRaw",        "CFSaveRaw",        "TickoraCServerPort", "TickoraLANServerPort",
    "TickoraLCServerPort", "TickoraCFirstFrameSeconds", "TickoraLANFirstFrameSeconds",
    "TickoraLCFirstFrameSeconds", "HealthMinFreeMB",
};
// Each connection's settings: its name, then one of these.
const char* const kConnectionSuffixes[] = {
    "ActiveSheet", "MCastGr", "MCastLANIP", "MCastOpen", "MCastPort", "MCastSrcIP", "RcvBuf",
    "TcpAutoShift", "TcpOpen", "TcpPort", "TcpServer", "TcpServerNo", "UDPSend", "UdpLANIP",
    "UdpROpen", "UdpRPort", "UdpSOpen", "UdpSPort", "UdpSrcIP", "MarketHours", "MarketDays",
    "SilenceSeconds", "UpstreamPort",
};

// Rebuilt on every call. The connection names are those of the exchange table, the upstream links
// 1..kLinks, and two fixed sender names; each of these is joined with every suffix.
std::vector<std::string> KnownSettings() {
  std::vector<std::string> names(std::begin(kPlainSettings), std::end(kPlainSettings));
  std::vector<std::string> connections;
  for (const ExchangeRow& row : kExchanges) connections.push_back(row.connection);
  for (int k = 1; k <= UpstreamRelay::kLinks; ++k) connections.push_back(UpstreamLinkConnectionName("D", k));
  connections.insert(connections.end(), {"W5TICKORASEND", "W5TICKORASEND2"});
  for (int n = 1; n <= TFormUDPServer::kSenders; ++n) {
    names.push_back("UDPSend" + std::to_string(n));
    names.push_back("UDPSendPort" + std::to_string(n));
  }
  for (const auto& c : connections)
    for (const char* suffix : kConnectionSuffixes) names.push_back(c + suffix);
  return names;
}

// Levenshtein distance kept in one rolling row and compared case-insensitively, so "natsurls" is 1
// from "NatsUrl" (one insertion); the cost grows with the product of the two lengths.
size_t Distance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // diagonal holds the previous row's value at j-1, which the inner loop overwrites before it is
    // needed.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) == std::tolower(static_cast<unsigned char>(b[j - 1]));
      // The least of a deletion, an insertion, and a substitution (free when the characters
      // match).
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

// Refuses a name no one reads (unless a scope is given); names the closest known one.
bool Known(const std::string& name, std::string& closest) {
  // A name already stored in either scope counts as known even when it is not in the list.
  if (HasSettingInteger(name) || HasSettingString(name)) return true;
  size_t best = SIZE_MAX;
  for (const auto& known : KnownSettings()) {
    if (SameText(known, name)) return true;
    // The strict < keeps the first of equally close names as the suggestion.
    if (const size_t d = Distance(known, name); d < best) best = d, closest = known;
  }
  // A name more than 3 edits from every known one gets no suggestion.
  if (best > 3) closest.clear();
  return false;
}

// The whole text must be a decimal int32: "-12" passes, while "12x", "" and "3000000000" fail (the
// last is out of range).
bool IsInteger(const std::string& text, int32_t& value) {
  const char* e = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), e, value);
  return !text.empty() && ec == std::errc() && ptr == e;
}

void Print(char scope, const std::string& name, const std::string& value) {
  // Tab-separated scope, name and value; any scope other than 'I' prints as string.
  std::printf("%s\t%s\t%s\n", scope == 'I' ? "integer" : "string", name.c_str(), value.c_str());
}

}  // namespace

int RunSettingsCommand(const SettingsCommand& c) {
  try {
    // The action words are matched case-sensitively.
    if (c.action != "list" && c.action != "get" && c.action != "set") {
      std::fprintf(stderr, "tickora settings: unknown command \"%s\": list, get or set\n", c.action.c_str());
      return 2;
    }
    if (c.action == "list") {
      for (const auto& e : ListSettings())
        if (c.name.empty() || e.name.find(c.name) != std::string::npos) Print(e.scope, e.name, e.value);
      return 0;
    }
    if (c.name.empty()) {
      std::fprintf(stderr, "tickora settings %s: a setting name is needed\n", c.action.c_str());
      return 2;
    }
    if (c.action == "get") {
      bool found = false;
      // A name stored in both scopes prints twice unless a flag limits the lookup to one scope.
      if (!c.as_string && HasSettingInteger(c.name)) {
        Print('I', c.name, std::to_string(ReadSettingInteger(c.name, 0)));
        found = true;
      }
      if (!c.as_integer && HasSettingString(c.name)) {
        Print('S', c.name, ReadSettingString(c.name, ""));
        found = true;
      }
      if (!found) std::fprintf(stderr, "tickora settings: \"%s\" is not set\n", c.name.c_str());
      return found ? 0 : 1;
    }
    if (c.action == "set") {
      std::string closest;
      // Either flag skips the known-name check, so a name nobody reads can still be stored on
      // purpose.
      if (!c.as_string && !c.as_integer && !Known(c.name, closest)) {
        std::fprintf(stderr,
                     "tickora settings set: \"%s\" is not a setting the server reads%s; check the name, or give "
                     "--string or --integer to store it anyway\n",
                     c.name.c_str(), closest.empty() ? "" : (" (did you mean \"" + closest + "\"?)").c_str());
        return 2;
      }
      // An empty value is allowed only as a string; with --integer it stops here.
      if (c.value.empty() && !c.as_string) {
        std::fprintf(stderr, "tickora settings set: a value is needed (an empty string takes --string)\n");
        return 2;
      }
      // The scope the name already lives in, unless one is asked for; a new
      // name is an integer when the value reads as one.
      int32_t number = 0;
      // With no flags, a new name set to "7005" is stored as an integer; the same value given to a
      // name already stored as a string stays a string.
      const bool numeric = IsInteger(c.value, number);
      bool integer = numeric;
      if (c.as_string) integer = false;
      else if (c.as_integer) integer = true;
      else if (HasSettingString(c.name)) integer = false;
      else if (HasSettingInteger(c.name)) integer = true;
      // This catches --integer with "abc", and also a name already stored as an integer that is
      // given a non-number.
      if (integer && !numeric) {
        std::fprintf(stderr, "tickora settings: \"%s\" is an integer setting, not \"%s\"\n", c.name.c_str(),
                     c.value.c_str());
        return 2;
      }
      if (integer) WriteSettingInteger(c.name, number);
      else WriteSettingString(c.name, c.value);
      // Echoes the value as the text given rather than as the parsed number.
      Print(integer ? 'I' : 'S', c.name, c.value);
      return 0;
    }
    // Not reached, because the first check already limits the action to list, get or set.
    return 2;
  } catch (const std::exception& e) {
    // Errors thrown by the store end the command with status 2 instead of terminating the program.
    std::fprintf(stderr, "tickora settings: %s\n", e.what());
    return 2;
  }
}
