#include "core/ServerOptions.h"

#include <cctype>

bool ParseServerRole(const std::string& text, ServerRole& role) {
  if (text == "exchange") role = ServerRole::Exchange;
  else if (text == "lan-relay") role = ServerRole::LanRelay;
  else if (text == "leased-relay") role = ServerRole::LeasedRelay;
  else return false;
  return true;
}

const char* ServerRoleName(ServerRole role) {
  switch (role) {
    case ServerRole::Exchange: return "exchange";
    case ServerRole::LanRelay: return "lan-relay";
    case ServerRole::LeasedRelay: return "leased-relay";
  }
  return "?";
}

// Linux has no drive letters; the system's usual drive "C" stays in the
// names so the server keeps the setting names operators know ("TickoraCServerPort").
const RoleProfile& ProfileOf(ServerRole role) {
  static constexpr RoleProfile kExchange{"bcast.ticks.", "TickoraC", 7005, true, 7005, "7003,7005,7007"};
  static constexpr RoleProfile kLanRelay{"bcast.ticks.", "TickoraLAN", 7003, false, 0, "7005"};
  static constexpr RoleProfile kLeasedRelay{"ncast.ticks.", "TickoraLC", 7003, false, 7003, "7005"};
  switch (role) {
    case ServerRole::LanRelay: return kLanRelay;
    case ServerRole::LeasedRelay: return kLeasedRelay;
    case ServerRole::Exchange: break;
  }
  return kExchange;
}

bool NormaliseExchangeSet(const std::string& text, std::string& out) {
  static const std::string kOrder = "BNFCMX";
  std::string wanted;
  for (char c : text) {
    const char u = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (kOrder.find(u) == std::string::npos) return false;
    wanted += u;
  }
  out.clear();
  for (char c : kOrder)
    if (wanted.find(c) != std::string::npos) out += c;
  return true;
}
