/*
 * Judges a WebSocket opening request and works out the values for its answer, with separate checks
 * for the HTTP/1.1 upgrade and the HTTP/2 CONNECT. Compression runs in three steps: the extension
 * fields are parsed into offers, the first acceptable offer becomes a set of parameters, and those
 * parameters are written back as the response value. The functions keep no state between calls and
 * leave the request unchanged.
 */
#include "velport/http/internal/ws/handshake.h"

#include <openssl/evp.h>

#include <cstring>

#include "velport/base/ascii.h"

namespace velport::http::internal::ws {

namespace {

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

bool IsOws(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsOws(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsOws(s.back())) s.remove_suffix(1);
  return s;
}

bool IsTchar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // strchr also finds the terminating zero, so without the first test a NUL byte would count as a
  // token character.
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Calls fn(element) for each non-empty element of each field `name`'s
// comma list, trimmed; stops when fn returns true, and says whether one did.
template <class Fn>
bool AnyElement(const Header& h, std::string_view name, Fn fn) {
  bool found = false;
  h.EachValue(name, [&](std::string_view v) {
    std::string_view rest = v;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      const std::string_view e = Trim(rest.substr(0, comma));
      // The assignment both records the match for the outer function and returns true to end the
      // walk over the fields.
      if (!e.empty() && fn(e)) return found = true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return false;
  });
  return found;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// A parser of one Sec-WebSocket-Extensions field.
class ExtensionReader {
 public:
  explicit ExtensionReader(std::string_view s) : s_(s) {}

  // Appends the field's offers; false at a fault.
  bool Read(std::vector<ExtensionOffer>* out) {
    // Each round reads one offer, a name and its parameters, and appends it only once it is
    // complete. On a fault the offer in progress is dropped, but those already in `out` stay.
    for (;;) {
      SkipOws();
      if (Eat(',')) continue;  // empty elements are allowed in lists
      if (at_ == s_.size()) return true;
      ExtensionOffer o;
      if (!Token(&o.name)) return false;
      for (;;) {
        SkipOws();
        if (!Eat(';')) break;
        SkipOws();
        std::string name;
        if (!Token(&name)) return false;
        SkipOws();
        std::optional<std::string> value;
        if (Eat('=')) {
          SkipOws();
          value.emplace();
          // A quoted value is stored without its quotes, so "10" in quotes and a bare 10 look the
          // same to TakeDeflate. An empty quoted value is still a value, distinct from a parameter
          // without one.
          if (!(at_ < s_.size() && s_[at_] == '"' ? Quoted(&*value) : Token(&*value))) return false;
        }
        o.params.emplace_back(std::move(name), std::move(value));
      }
      out->push_back(std::move(o));
      SkipOws();
      if (at_ == s_.size()) return true;
      // After an offer only a comma or the end may follow; "a b" is a fault.
      if (!Eat(',')) return false;
    }
  }

 private:
  void SkipOws() {
    while (at_ < s_.size() && IsOws(s_[at_])) ++at_;
  }
  bool Eat(char c) {
    if (at_ < s_.size() && s_[at_] == c) return ++at_, true;
    return false;
  }
  bool Token(std::string* out) {
    const size_t from = at_;
    while (at_ < s_.size() && IsTchar(s_[at_])) ++at_;
    out->assign(s_.substr(from, at_ - from));
    return at_ > from;
  }
  bool Quoted(std::string* out) {
    ++at_;  // the opening quote
    while (at_ < s_.size()) {
      const char c = s_[at_++];
      if (c == '"') return true;
      if (c == '\\') {
        if (at_ == s_.size()) return false;
        // A backslash makes the next character literal, so an escaped quote does not end the
        // string.
        out->push_back(s_[at_++]);
      } else {
        out->push_back(c);
      }
    }
    return false;
  }

  std::string_view s_;
  size_t at_ = 0;
};

// A window size: 8..15 as digits without a leading zero.
std::optional<int> WindowBits(const std::string& v) {
  if (v.size() == 1 && v[0] >= '8' && v[0] <= '9') return v[0] - '0';
  if (v.size() == 2 && v[0] == '1' && v[1] >= '0' && v[1] <= '5') return 10 + (v[1] - '0');
  return std::nullopt;
}

// Turns one offer into parameters, or declines it whole: an unknown name, a repeated parameter, or
// a value that is missing, unexpected or out of range gives nullopt. The four flags exist to catch
// repeats.
std::optional<DeflateParams> TakeDeflate(const ExtensionOffer& o) {
  DeflateParams p;
  bool serverNct = false, clientNct = false, serverBits = false, clientBits = false;
  for (const auto& [name, value] : o.params) {
    if (name == "server_no_context_takeover") {
      if (serverNct || value) return std::nullopt;
      serverNct = p.serverNoContextTakeover = true;
    } else if (name == "client_no_context_takeover") {
      if (clientNct || value) return std::nullopt;
      clientNct = p.clientNoContextTakeover = true;
    } else if (name == "server_max_window_bits") {
      if (serverBits || !value) return std::nullopt;
      const auto bits = WindowBits(*value);
      // WindowBits accepts 8, but the Deflater cannot write raw DEFLATE with so small a window, so
      // an offer that demands it is declined.
      if (!bits || *bits < 9) return std::nullopt;
      serverBits = p.serverMaxWindowBitsSet = true;
      p.serverMaxWindowBits = *bits;
    } else if (name == "client_max_window_bits") {
      // No value: the client could take a limit. Either way the server
      // inflates whatever window the client uses, and names none.
      if (clientBits || (value && !WindowBits(*value))) return std::nullopt;
      clientBits = true;
    } else {
      return std::nullopt;
    }
  }
  return p;
}

}  // namespace

// Case is ignored and every field of that name is searched, so "keep-alive, Upgrade" holds the
// token "upgrade".
bool HasToken(const Header& h, std::string_view name, std::string_view token) {
  return AnyElement(h, name, [&](std::string_view e) { return EqualFold(e, token); });
}

bool ValidKey(std::string_view key) {
  if (key.size() != 24 || key[22] != '=' || key[23] != '=') return false;
  for (size_t i = 0; i < 22; ++i)
    if (Base64Value(key[i]) < 0) return false;
  // 22 characters carry 132 bits for 128 bits of data, so the last four must be zero. That leaves
  // A, Q, g and w (0, 16, 32, 48) as the last character before the padding.
  return (Base64Value(key[21]) & 0x0F) == 0;  // 16 bytes leave these bits unused
}

// Hashes the key's text as passed, without decoding it. Blanks around it would change the result,
// and CheckUpgradeRequest trims only its own view, so the caller must pass the trimmed key.
std::string AcceptKey(std::string_view key) {
  std::string in(key);
  in.append(kGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), digest, &len, EVP_sha1(), nullptr);
  // EVP_EncodeBlock also writes a terminating zero, hence the extra byte, but leaves it out of the
  // length it returns. SHA-1's 20 bytes become 28 characters.
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return std::string(reinterpret_cast<const char*>(b64), static_cast<size_t>(n));
}

// The first failed check decides the status and text; a request that passes them all gets a
// value-initialized Refusal.
Refusal CheckUpgradeRequest(const Request& r) {
  if (r.Method != "GET") return {405, "websocket: the request method is not GET"};
  if (!r.ProtoAtLeast(1, 1)) return {400, "websocket: the request is not HTTP/1.1 or later"};
  if (!HasToken(r.Headers, "Connection", "upgrade"))
    return {400, "websocket: the Connection header does not list upgrade"};
  if (!HasToken(r.Headers, "Upgrade", "websocket"))
    return {400, "websocket: the Upgrade header does not list websocket"};
  if (Trim(r.Headers.Get("Sec-WebSocket-Version")) != "13")
    return {426, "websocket: unsupported Sec-WebSocket-Version (13 is)"};
  int keys = 0;
  r.Headers.EachValue("Sec-WebSocket-Key", [&](std::string_view) { ++keys; });
  // The fields are counted because exactly one key is allowed: two are refused even if both are
  // well formed.
  if (keys != 1 || !ValidKey(Trim(r.Headers.Get("Sec-WebSocket-Key"))))
    return {400, "websocket: Sec-WebSocket-Key is not the base64 of 16 bytes"};
  return {};
}

// HTTP/2 has no Connection or Upgrade header, and this handshake uses no key, so the :protocol
// value stands in for those checks.
Refusal CheckExtendedConnect(const Request& r) {
  if (r.Method != "CONNECT") return {405, "websocket: over HTTP/2 the request method is not CONNECT"};
  if (r.Protocol != "websocket") return {400, "websocket: the CONNECT's :protocol is not websocket"};
  if (Trim(r.Headers.Get("Sec-WebSocket-Version")) != "13")
    return {400, "websocket: unsupported Sec-WebSocket-Version (13 is)"};
  return {};
}

std::string ChooseSubprotocol(const Header& h, const std::vector<std::string>& supported) {
  // The outer loop runs over the server's list, so its order wins over the client's: with "b", "a"
  // supported, an offer of "a, b" gives "b". The names are compared with case.
  for (const auto& s : supported)
    if (AnyElement(h, "Sec-WebSocket-Protocol", [&](std::string_view e) { return e == s; })) return s;
  return {};
}

bool OriginMatchesHost(std::string_view origin, std::string_view host) {
  const size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return false;
  std::string_view authority = origin.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  return !authority.empty() && EqualFold(authority, host);
}

std::vector<ExtensionOffer> ParseExtensions(const Header& h) {
  std::vector<ExtensionOffer> out;
  // Read's result is dropped on purpose: a fault ends only that field, and the offers before it
  // still count.
  h.EachValue("Sec-WebSocket-Extensions", [&](std::string_view v) { (void)ExtensionReader(v).Read(&out); });
  return out;
}

std::optional<DeflateParams> NegotiateDeflate(const std::vector<ExtensionOffer>& offers) {
  for (const auto& o : offers) {
    if (!EqualFold(o.name, "permessage-deflate")) continue;
    // A declined offer is not the end: the client may list a simpler fallback after it, and the
    // first usable one in its order is taken.
    if (auto p = TakeDeflate(o)) return p;
  }
  return std::nullopt;
}

std::string DeflateResponse(const DeflateParams& p) {
  std::string out = "permessage-deflate";
  if (p.serverNoContextTakeover) out += "; server_no_context_takeover";
  if (p.clientNoContextTakeover) out += "; client_no_context_takeover";
  // The flag decides, not the number, so a limit of 15 that the client asked for is confirmed too.
  if (p.serverMaxWindowBitsSet) out += "; server_max_window_bits=" + std::to_string(p.serverMaxWindowBits);
  return out;
}

}  // namespace velport::http::internal::ws
