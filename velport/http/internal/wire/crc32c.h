// CRC-32C (Castagnoli), the checksum a PROXY v2 header may carry.
// Internal to the http layer. Pure function: any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace velport::http::internal {

// The CRC-32C of `bytes` as SCTP computes it (reflected polynomial
// 0x82F63B78, initial value and final xor all ones): "123456789" gives
// 0xE3069283. `seed` is the result over the bytes before, for a checksum
// taken in pieces; 0 to start.
uint32_t Crc32c(std::string_view bytes, uint32_t seed = 0) noexcept;

}  // namespace velport::http::internal
