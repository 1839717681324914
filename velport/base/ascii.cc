/*
 * Compares two strings byte by byte, folding A-Z to a-z on both sides without consulting the
 * locale.
 */
#include "velport/base/ascii.h"

namespace velport {

bool EqualFold(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;  // names are mostly written alike
    // 'A' (65) becomes 'a' (97); '[' (91) lies past 'Z' and stays.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace velport
