// Arbitrary texts through parseAddress: no crash or leak, and every result
// has one of the shapes callers rely on. The form is checked against a
// small model of the reading rules of its own.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "velport/address.h"

namespace {

void Fail(const char* what, std::string_view addr) {
  std::fprintf(stderr, "fuzz_address: %s for %zu-byte address\n", what, addr.size());
  std::abort();
}

// Returns -1 for a non-digit; ExpectedForm multiplies only digits that ValidEscapes has passed.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] == '%') {
      // Both digits must exist: in "a%4" the '%' is at 1 and 1 + 2 >= 3 refuses it, while "%41"
      // passes with 0 + 2 < 3.
      if (i + 2 >= s.size() || Hex(s[i + 1]) < 0 || Hex(s[i + 2]) < 0) return false;
      i += 2;
    }
  return true;
}

// The form a text has: TCP unless it reads as a URI reference whose decoded
// path word is exactly "unix" or "sysd".
velport::AddressType ExpectedForm(std::string_view addr) {
  using velport::AddressType;
  std::string_view rest = addr;
  // The fragment starts at the first '#' and is dropped, but a bad escape in it still makes the
  // whole text TCP, as in "unix#%zz".
  if (size_t h = rest.find('#'); h != std::string_view::npos) {
    if (!ValidEscapes(rest.substr(h + 1))) return AddressType::TCP;
    rest = rest.substr(0, h);
  }
  // Control bytes count up to the '#' only, query included; the cast keeps bytes from 0x80 up from
  // comparing as negative where char is signed.
  for (char c : rest)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return AddressType::TCP;
  // Without a '?', find gives npos and the path is all of rest. Escapes in the query are not
  // checked, so "unix?path=%zz" is still expected to be UnixSocket.
  std::string_view path = rest.substr(0, rest.find('?'));
  if (!ValidEscapes(path)) return AddressType::TCP;
  std::string word;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%') {
      // Decoding cannot run past the end, because ValidEscapes accepted path: "%75nix" gives 7 *
      // 16 + 5 = 117, 'u', and so the word "unix".
      word += static_cast<char>(Hex(path[i + 1]) * 16 + Hex(path[i + 2]));
      i += 2;
    } else {
      word += path[i];
    }
  }
  if (word == "unix") return AddressType::UnixSocket;
  if (word == "sysd") return AddressType::SystemdFD;
  return AddressType::TCP;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view addr(reinterpret_cast<const char*>(data), size);
  const velport::ParsedAddress p = velport::parseAddress(addr);
  using velport::AddressType;
  if (p.addrType != ExpectedForm(addr)) Fail("wrong form", addr);
  switch (p.addrType) {
    case AddressType::TCP:
      if (p.usc || p.sysc || p.err) Fail("TCP with a record or an error", addr);
      break;
    case AddressType::UnixSocket:
      if (!p.usc || p.sysc) Fail("UnixSocket without its record", addr);
      if (p.err) {
        if (!StartsWith(p.err.Message(), "unix socket address error. ")) Fail("foreign unix error", addr);
      } else if (p.usc->SocketPath.empty()) {
        Fail("UnixSocket without a path", addr);
      }
      break;
    case AddressType::SystemdFD:
      if (!p.sysc || p.usc) Fail("SystemdFD without its record", addr);
      // Without an error, exactly one of the two must be set: equal has_value() results mean both
      // or neither.
      if (p.err) {
        if (!StartsWith(p.err.Message(), "systemd socket fd address error. ")) Fail("foreign sysd error", addr);
      } else if (p.sysc->FDIndex.has_value() == p.sysc->FDName.has_value()) {
        Fail("SystemdFD without exactly one of index and name", addr);
      }
      break;
    case AddressType::Unknown:
      Fail("Unknown from parseAddress", addr);
  }
  return 0;
}
