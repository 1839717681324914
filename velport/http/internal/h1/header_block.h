// HeaderBlock: how the HTTP/1 request parser puts fields into a Header,
// as spans of one block of text rather than a pair of strings each (see
// header.h): a field costs one copy of its line's bytes and a few words.
//
// Threads: as for the Header (the one thread that fills it).
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "velport/http/header.h"

namespace velport::http::internal {

class HeaderBlock {
 public:
  // Appends a field whose name and value lie in that order in one buffer
  // (a header line, the colon and blanks between them): the bytes from
  // the name's start to the value's end are copied at once.
  static void AddFromLine(Header& h, std::string_view name, std::string_view value) {
    const auto size = static_cast<size_t>(value.data() + value.size() - name.data());
    const size_t at = h.blockUsed_;
    // The quick way, for all but a header's first field: room in the block.
    if (h.state_.load(std::memory_order_relaxed) != Header::State::Block || h.block_.size() - at < size) {
      h.AddToBlock(name, value, name.data(), size);
      return;
    }
    std::memcpy(h.block_.data() + at, name.data(), size);
    h.blockUsed_ = at + size;
    h.refs_.push_back({static_cast<uint32_t>(at), static_cast<uint32_t>(name.size()),
                       static_cast<uint32_t>(at + static_cast<size_t>(value.data() - name.data())),
                       static_cast<uint32_t>(value.size())});
  }
  // Appends a field from a name and a value anywhere.
  static void Add(Header& h, std::string_view name, std::string_view value) {
    h.AddToBlock(name, value, nullptr, 0);
  }
};

}  // namespace velport::http::internal
