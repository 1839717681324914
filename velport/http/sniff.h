// Content-type detection from a body's first bytes (at most 512 are
// considered), by the WHATWG MIME Sniffing algorithm as HTTP servers apply
// it: "hello\n" is "text/plain; charset=utf-8", "<html>" is
// "text/html; charset=utf-8", anything unrecognised that is binary is
// "application/octet-stream". The server applies it to a response's first
// body bytes when the handler set neither Content-Type nor
// Content-Encoding.
#pragma once

#include <string_view>

namespace velport::http {

// The MIME type of `data`, from its first 512 bytes; never empty and never
// fails (empty data is "text/plain; charset=utf-8"). The result views
// static text, valid for the life of the program. Any thread.
std::string_view DetectContentType(std::string_view data) noexcept;

}  // namespace velport::http
