// Content-type detection from a body's first bytes (at most 512 are
// considered), by the WHATWG MIME Sniffing algorithm as HTTP servers apply
// it: "hello\n" is "text/plain; charset=utf-8", "<html>" is
// "text/html; charset=utf-8", anything unrecognised that is binary is
// "application/octet-stream".
#pragma once

#include <string_view>

namespace velport::http {

std::string_view DetectContentType(std::string_view data) noexcept;

}  // namespace velport::http
