#include "velport/http/internal/wire/crc32c.h"

#include <array>

namespace velport::http::internal {
namespace {

// One table of 256 entries, built at compile time: a header is checked
// once per connection, so byte-at-a-time is plenty.
constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

}  // namespace

uint32_t Crc32c(std::string_view bytes, uint32_t seed) noexcept {
  uint32_t c = ~seed;
  for (char ch : bytes) c = kTable[(c ^ static_cast<unsigned char>(ch)) & 0xff] ^ (c >> 8);
  return ~c;
}

}  // namespace velport::http::internal
