// HeaderBlock: how the HTTP/1 request parser puts fields into a Header,
// as spans of one block of text rather than a pair of strings each (see
// header.h). The fields of one part of the head (whole lines, in one
// buffer of the caller's) go in as a run: each costs four words of
// place, and the run's bytes are copied into the block at once at its
// end.
//
// Threads: as for the Header (the one thread that fills it). Nothing
// reads the header while a run is open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "velport/http/header.h"

namespace velport::http::internal {

class HeaderBlock {
 public:
  static constexpr size_t kNoRun = SIZE_MAX;

  // Opens a run of fields lying in at most `size` bytes of one buffer:
  // the offset in the block where the run's first byte will be, or kNoRun
  // when the header takes no run now (it holds fields added otherwise, or
  // the block would pass its bound): then each field goes in by Add.
  static size_t BeginRun(Header& h, size_t size) {
    const Header::State s = h.state_.load(std::memory_order_relaxed);
    if (s != Header::State::Block && !(s == Header::State::Fields && h.fields_.empty())) return kNoRun;
    if (size > Header::kMaxBlock - h.blockUsed_) return kNoRun;
    h.state_.store(Header::State::Block, std::memory_order_relaxed);
    return h.blockUsed_;
  }
  // A field of the run opened at `at` for the bytes from `from`.
  static void AddToRun(Header& h, size_t at, const char* from, std::string_view name, std::string_view value) {
    const Header::Ref r{static_cast<uint32_t>(at + static_cast<size_t>(name.data() - from)),
                        static_cast<uint32_t>(name.size()),
                        static_cast<uint32_t>(at + static_cast<size_t>(value.data() - from)),
                        static_cast<uint32_t>(value.size())};
    if (h.refCount_ < h.refs_.size()) {
      h.refs_[h.refCount_++] = r;
    } else {
      h.AddRef(r);
    }
  }
  // Closes the run: its first `size` bytes (up to its last field's end)
  // go into the block.
  static void EndRun(Header& h, size_t at, const char* from, size_t size) {
    if (h.block_.size() - at < size) h.GrowBlock(at + size);
    if (size > 0) std::memcpy(h.block_.data() + at, from, size);
    h.blockUsed_ = at + size;
  }
  // Appends a field from a name and a value anywhere (no run open).
  static void Add(Header& h, std::string_view name, std::string_view value) {
    h.AddToBlock(name, value, nullptr, 0);
  }
};

}  // namespace velport::http::internal
