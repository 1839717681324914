// The media type of a file from its name's extension, for answers that
// serve files. The table is built in and covers the types a web site
// commonly serves; anything else is left to content sniffing.
//
// Threads: a pure function over a constant table; any thread.
#pragma once

#include <string_view>

namespace velport::http {

// The Content-Type for a file whose name ends in `ext` (".html", ".PNG";
// the dot included, compared without regard to ASCII case), with
// "; charset=utf-8" for text types; empty for an unknown extension. The
// result views static text, valid for the life of the program.
std::string_view TypeByExtension(std::string_view ext) noexcept;

// The extension of the last segment of `path`, dot included (".gz" for
// "a.tar.gz"); empty when that segment has no dot or only a leading one
// (".profile").
std::string_view PathExtension(std::string_view path) noexcept;

}  // namespace velport::http
