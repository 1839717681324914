// The opening handshake's server side (RFC 6455 section 4.2, RFC 7692
// section 7.1): whether a request asks for a WebSocket properly, the
// accept key, the subprotocol chosen, the origin check's default, and the
// permessage-deflate offer taken. Pure functions: any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velport/http/header.h"
#include "velport/http/request.h"

namespace velport::http::internal::ws {

// Why a request is refused: the status to answer and a message; status 0
// when it may be upgraded.
struct Refusal {
  int status = 0;
  std::string message;
};

// GET, HTTP/1.1 or later, Upgrade: websocket and Connection: upgrade (as
// case-insensitive tokens of their lists), Sec-WebSocket-Version 13 (426
// otherwise: the caller answers with Sec-WebSocket-Version: 13), and a
// Sec-WebSocket-Key that is the base64 of 16 bytes.
Refusal CheckUpgradeRequest(const Request& r);
// The same for HTTP/2 (RFC 8441): an extended CONNECT whose :protocol is
// websocket (405 for another method; 400 for another protocol or none)
// and Sec-WebSocket-Version 13 (400 otherwise: 426 asks for an HTTP/1.1
// upgrade, which HTTP/2 has not). It has no key: the stream is new.
Refusal CheckExtendedConnect(const Request& r);

// Whether a field `name` lists `token`, case-insensitively.
bool HasToken(const Header& h, std::string_view name, std::string_view token);

// Whether `key` is the base64 of 16 bytes, padded.
bool ValidKey(std::string_view key);
// Sec-WebSocket-Accept for `key`: base64(SHA-1(key + the protocol's GUID)).
std::string AcceptKey(std::string_view key);

// The first of the server's `supported` (its order of preference) that
// the client's Sec-WebSocket-Protocol lists; empty for none.
std::string ChooseSubprotocol(const Header& h, const std::vector<std::string>& supported);

// Whether the Origin `origin` ("https://host:port") names the host and
// port `host` (the request's Host), case-insensitively. "null" and
// anything without a scheme do not.
bool OriginMatchesHost(std::string_view origin, std::string_view host);

// One extension the client offers, with its parameters (value empty when
// it has none; quoted values unquoted).
struct ExtensionOffer {
  std::string name;
  std::vector<std::pair<std::string, std::optional<std::string>>> params;
};
// The offers of every Sec-WebSocket-Extensions field, in order. A field
// that does not parse gives the offers before the fault.
std::vector<ExtensionOffer> ParseExtensions(const Header& h);

// permessage-deflate as agreed.
struct DeflateParams {
  bool serverNoContextTakeover = false;  // the server resets its compressor each message
  bool clientNoContextTakeover = false;  // the client resets its own
  int serverMaxWindowBits = 15;          // the server's compression window
  bool serverMaxWindowBitsSet = false;   // the client asked for a limit: the answer says it
};
// The first permessage-deflate offer the server can take, or none. An
// offer with an unknown, repeated or malformed parameter is declined, as
// is server_max_window_bits=8 (zlib writes no 8-bit window); the server
// inflates any window, so client_max_window_bits needs no answer.
std::optional<DeflateParams> NegotiateDeflate(const std::vector<ExtensionOffer>& offers);
// The Sec-WebSocket-Extensions value that accepts `p`.
std::string DeflateResponse(const DeflateParams& p);

}  // namespace velport::http::internal::ws
