/*
 * These are lookups over kExchanges: by connection name, by letter in an exchange set, the menu
 * list, and the LAN relay's upstreams.
 */
#include "core/Exchanges.h"

#include <algorithm>

const ExchangeRow* FindExchange(std::string_view connection) {
  for (const ExchangeRow& row : kExchanges)
    if (connection == row.connection) return &row;
  return nullptr;
}

// A letter anywhere in the set serves the row. 'M' therefore serves both MCX and MCXSX.
bool Serves(const std::string& exchange_set, const ExchangeRow& row) {
  return exchange_set.find(row.letter) != std::string::npos;
}

std::vector<std::string> ExchangeMenus() {
  std::vector<const ExchangeRow*> rows;
  for (const ExchangeRow& row : kExchanges) rows.push_back(&row);
  // A stable sort keeps table order for equal menu_order. The result is NSE-CM, NSE-FO, NSE-CF,
  // BSE, MCX (listed once), NCDEX.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ExchangeRow* a, const ExchangeRow* b) { return a->menu_order < b->menu_order; });
  std::vector<std::string> menus;
  for (const ExchangeRow* row : rows)
    if (std::find(menus.begin(), menus.end(), row->menu) == menus.end()) menus.push_back(row->menu);
  return menus;
}

namespace {

// Every exchange the joint upstream carries is served.
bool AllServed(const std::string& exchange_set, std::string_view joint) {
  // Rows carrying another joint name are ignored, so the check covers only the rows naming this
  // upstream.
  for (const ExchangeRow& row : kExchanges)
    if (joint == row.lan_joint.name && !Serves(exchange_set, row)) return false;
  return true;
}

}  // namespace

// For "NF", NSE Cash finds all of "NF" served and takes {NF,7005,0}, and F&O finds that name
// already taken. For "N" alone the joint fails and {N,37005,1} is used. For "BNFCMX" the result is
// NF, B, M and U ordered by link 0, 3, 4, 5. NCDEX's empty upstream is skipped.
std::vector<LanGroup> LanGroupsFor(const std::string& exchange_set) {
  std::vector<LanGroup> groups;
  for (const ExchangeRow& row : kExchanges) {
    if (!Serves(exchange_set, row)) continue;
    const bool joint = *row.lan_joint.name && AllServed(exchange_set, row.lan_joint.name);
    const LanGroup& group = joint ? row.lan_joint : row.lan;
    if (!*group.name) continue;
    const bool taken = std::any_of(groups.begin(), groups.end(),
                                   [&](const LanGroup& g) { return std::string_view(g.name) == group.name; });
    if (!taken) groups.push_back(group);
  }
  std::stable_sort(groups.begin(), groups.end(), [](const LanGroup& a, const LanGroup& b) { return a.link < b.link; });
  return groups;
}
