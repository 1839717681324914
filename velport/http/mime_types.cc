#include "velport/http/mime_types.h"

#include <array>

#include "velport/base/ascii.h"

namespace velport::http {
namespace {

struct Entry {
  std::string_view ext;
  std::string_view type;
};

// Kept short on purpose: a wrong guess is worse than a sniffed type, so only
// extensions whose meaning is settled are here.
constexpr std::array kTypes = {
    Entry{".avif", "image/avif"},
    Entry{".bmp", "image/bmp"},
    Entry{".css", "text/css; charset=utf-8"},
    Entry{".csv", "text/csv; charset=utf-8"},
    Entry{".gif", "image/gif"},
    Entry{".gz", "application/gzip"},
    Entry{".htm", "text/html; charset=utf-8"},
    Entry{".html", "text/html; charset=utf-8"},
    Entry{".ico", "image/vnd.microsoft.icon"},
    Entry{".jpeg", "image/jpeg"},
    Entry{".jpg", "image/jpeg"},
    Entry{".js", "text/javascript; charset=utf-8"},
    Entry{".json", "application/json"},
    Entry{".map", "application/json"},
    Entry{".md", "text/markdown; charset=utf-8"},
    Entry{".mjs", "text/javascript; charset=utf-8"},
    Entry{".mp3", "audio/mpeg"},
    Entry{".mp4", "video/mp4"},
    Entry{".oga", "audio/ogg"},
    Entry{".ogg", "audio/ogg"},
    Entry{".ogv", "video/ogg"},
    Entry{".otf", "font/otf"},
    Entry{".pdf", "application/pdf"},
    Entry{".png", "image/png"},
    Entry{".svg", "image/svg+xml"},
    Entry{".tar", "application/x-tar"},
    Entry{".ttf", "font/ttf"},
    Entry{".txt", "text/plain; charset=utf-8"},
    Entry{".wasm", "application/wasm"},
    Entry{".wav", "audio/wav"},
    Entry{".webm", "video/webm"},
    Entry{".webmanifest", "application/manifest+json"},
    Entry{".webp", "image/webp"},
    Entry{".woff", "font/woff"},
    Entry{".woff2", "font/woff2"},
    Entry{".xml", "text/xml; charset=utf-8"},
    Entry{".zip", "application/zip"},
};

}  // namespace

std::string_view TypeByExtension(std::string_view ext) noexcept {
  // A linear scan of a few dozen short keys beats building a map, and the
  // comparison folds case so ".PNG" from a camera works.
  for (const Entry& e : kTypes)
    if (EqualFold(e.ext, ext)) return e.type;
  return {};
}

std::string_view PathExtension(std::string_view path) noexcept {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot);
}

}  // namespace velport::http
