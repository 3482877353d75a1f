#pragma once
// What is fixed before start-up: the role, the UDP sending option, the
// exchanges served.
#include <cstdint>
#include <string>

enum class ServerRole { Exchange, LanRelay, LeasedRelay };

struct ServerOptions {
  ServerRole role = ServerRole::Exchange;
  bool udp_sending = false;
  bool relay_only = false;       // exchange server that serves relayed data only
  std::string exchanges = "BNFCMX";
  int client_port = 0;           // used when given; otherwise the port setting (7003 in the relay roles)
  bool client_port_given = false;
  std::string bind_address;      // the client port's address; all interfaces when empty
  // A recorded feed replayed once the channels are wired: a file below the
  // data root, its kind (nse, nfo, ncf, mcx, bse, ncx), bytes per second
  // (0: as fast as the loop allows) and the byte to start at.
  std::string replay_file;
  std::string replay_kind = "nse";
  int64_t replay_rate = 0;
  int64_t replay_offset = 0;
  // A NATS server to publish the stream to (else the setting "NatsUrl"; none: off).
  std::string nats_url;
};

// What a role fixes: the stream's key, the client server's name and port,
// and where its first upstream link looks.
struct RoleProfile {
  const char* key;             // the subscription key clients ask for
  const char* client_server;   // the client server's name, also its settings' prefix
  int client_port;             // the default client port
  bool port_from_setting;      // the exchange server's port may be set ("<name>ServerPort")
  int upstream_port;           // upstream link 1's port; 0: chosen per exchange group
  const char* upstream_ports;  // the upstream ports offered to the operator
};
const RoleProfile& ProfileOf(ServerRole role);

// "exchange", "lan-relay", "leased-relay"; false for anything else.
bool ParseServerRole(const std::string& text, ServerRole& role);
const char* ServerRoleName(ServerRole role);
// Keeps the letters of B, N, F, C, M, X that the text names, in that order;
// false when the text holds any other character.
bool NormaliseExchangeSet(const std::string& text, std::string& out);
