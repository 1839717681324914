#!/usr/bin/env python3
"""Writes velport/base/utf8_print.cc: the printable code points (general
categories L, M, N, P and S, and U+0020) as merged ranges, from the Unicode
Character Database that this Python carries. Usage: scripts/gen-printable-table.py
"""
import os
import unicodedata

ranges = []
start = None
for cp in range(0x110000):
    ok = cp == 0x20 or unicodedata.category(chr(cp))[0] in "LMNPS"
    if ok and start is None:
        start = cp
    elif not ok and start is not None:
        ranges.append((start, cp - 1))
        start = None
if start is not None:
    ranges.append((start, 0x10FFFF))

lines = []
line = "   "
for lo, hi in ranges:
    item = " {0x%X, 0x%X}," % (lo, hi)
    if len(line) + len(item) > 110:
        lines.append(line)
        line = "   "
    line += item
lines.append(line)

out = """#include <algorithm>
#include <iterator>

#include "velport/base/utf8.h"

namespace velport::utf8 {

namespace {

struct Range {
  char32_t lo, hi;
};

// The printable code points of Unicode %s as closed ranges, in order:
// general categories L, M, N, P and S, and U+0020. Generated from the
// Unicode Character Database by scripts/gen-printable-table.py.
constexpr Range kPrintable[] = {
%s
};

}  // namespace

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                             [](char32_t v, const Range& g) { return v < g.lo; });
  return it != std::begin(kPrintable) && r <= std::prev(it)->hi;
}

}  // namespace velport::utf8
""" % (unicodedata.unidata_version, "\n".join(lines))

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
with open(os.path.join(root, "velport", "base", "utf8_print.cc"), "w") as f:
    f.write(out)
