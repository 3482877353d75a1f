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
