// Arbitrary bytes into the WebSocket codec as a server reads them, in
// memory (tests/support/ws_script.h): the first byte chooses
// permessage-deflate and a small or large message limit, the next two a
// cut; the rest is fed whole, then in two parts at the cut, then in
// pieces of the cut's size.
//
// Checked: the same bytes give the same events however they are split;
// nothing follows an error; a message never passes the limit.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/ws_script.h"

namespace {

using velport::http::internal::testing::WsScript;

[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "broken property: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const bool deflate = (data[0] & 1) != 0;
  const size_t limit = (data[0] & 2) ? 1 << 20 : 64;
  const size_t cut = (size_t{data[1]} << 8) | data[2];
  const std::string_view in(reinterpret_cast<const char*>(data) + 3, size - 3);

  WsScript whole(limit, deflate);
  whole.Feed(in);
  const std::string& events = whole.Events();
  // One event a line (payloads escaped: no line break inside one).
  for (size_t at = 0; at < events.size();) {
    const size_t end = events.find('\n', at);
    const std::string_view line(events.data() + at, end - at);
    if (line.rfind("error ", 0) == 0 && end + 1 != events.size()) Broken("an event after an error");
    if (line.rfind("binary ", 0) == 0 && std::strtoull(line.data() + 7, nullptr, 10) > limit)
      Broken("a message past the limit");
    at = end + 1;
  }

  const size_t k = in.empty() ? 0 : cut % in.size();
  WsScript two(limit, deflate);
  two.Feed(in.substr(0, k));
  two.Feed(in.substr(k));
  if (two.Events() != events) Broken("two parts differ from the whole");

  const size_t step = k == 0 ? 1 : k;
  WsScript pieces(limit, deflate);
  for (size_t at = 0; at < in.size(); at += step) pieces.Feed(in.substr(at, step));
  if (pieces.Events() != events) Broken("pieces differ from the whole");
  return 0;
}
