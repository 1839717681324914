#include "velport/http/internal/h2/callbacks.h"

#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>

#include "velport/http/internal/h2/session.h"
#include "velport/http/internal/h2/stream.h"

namespace velport::http::internal {

namespace {

// A header block this many times over the limit ends the connection
// rather than being decoded to its end (an HPACK bomb costs the decoding).
constexpr size_t kFarOverFactor = 4;
// Streams refused for the budget before the connection is ended.
constexpr int kMaxRefusedStreams = 100;

}  // namespace

H2Stream* H2Callbacks::Stream(H2Session& s, nghttp2_session* ng, int32_t id) {
  if (id == s.lastLookedUp_) return s.lastStream_;
  auto* st = static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(ng, id));
  Remember(s, id, st);
  return st;
}

void H2Callbacks::Remember(H2Session& s, int32_t id, H2Stream* st) {
  s.lastLookedUp_ = id;
  s.lastStream_ = st;
}

int H2Callbacks::OnBeginFrame(nghttp2_session* ng, const nghttp2_frame_hd* hd, void* user) {
  H2Session& s = Self(user);
  if (hd->type == NGHTTP2_HEADERS && (hd->stream_id & 1) == 1) {
    // nghttp2 remembers no stream ids once their streams are gone, and
    // ignores HEADERS on an id it no longer knows. One the client skipped
    // can't open a stream any more: a connection error. One it used
    // keeps nghttp2's rules for closed streams.
    if (!s.NoteClientStream(hd->stream_id)) {
      nghttp2_session_terminate_session(ng, NGHTTP2_PROTOCOL_ERROR);
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  } else if (hd->type == NGHTTP2_SETTINGS && !(hd->flags & NGHTTP2_FLAG_ACK) && hd->length > 0) {
    // nghttp2 resets a stream whose send window a new initial window
    // takes past the maximum, and leaves the window as it was: what the
    // windows were before is only known here.
    s.peerInitialWindow_ = static_cast<int32_t>(
        nghttp2_session_get_remote_settings(ng, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE));
    s.largestSendWindow_ = 0;
    for (const auto& [id, st] : s.streams_)
      s.largestSendWindow_ = std::max(s.largestSendWindow_, nghttp2_session_get_stream_remote_window_size(ng, id));
  }
  return 0;
}

int H2Callbacks::OnBeginHeaders(nghttp2_session* ng, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  H2Session& s = Self(user);
  // The streams in progress hold what one connection may: this one is
  // refused.
  if (s.heldHeaderBytes_ >= s.headerBudget_) return Refuse(ng, s, frame->hd.stream_id);
  auto st = std::make_shared<H2Stream>(frame->hd.stream_id, s.weak_from_this(), s.env_, s.handlers_);
  st->req_.RemoteAddr = s.remoteAddr_;
  st->req_.TLS = s.tls_;
  if (!s.spareHeaders_.empty()) {
    st->req_.Headers = std::move(s.spareHeaders_.back());
    s.spareHeaders_.pop_back();
  }
  nghttp2_session_set_stream_user_data(ng, frame->hd.stream_id, st.get());
  Remember(s, frame->hd.stream_id, st.get());
  s.AddHeld(*st, st->NewStreamMemory());
  s.streams_.emplace(frame->hd.stream_id, std::move(st));
  s.active_ = s.streams_.size();
  return 0;
}

int H2Callbacks::Refuse(nghttp2_session* ng, H2Session& s, int32_t id) {
  if (auto it = s.streams_.find(id); it != s.streams_.end()) {
    nghttp2_session_set_stream_user_data(ng, id, nullptr);
    Remember(s, id, nullptr);
    s.heldHeaderBytes_ -= it->second->heldBytes_;
    s.streams_.erase(it);
    s.active_ = s.streams_.size();
  }
  if (++s.refusedStreams_ > kMaxRefusedStreams) {
    nghttp2_session_terminate_session(ng, NGHTTP2_ENHANCE_YOUR_CALM);
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
  return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
}

int H2Callbacks::OnHeader(nghttp2_session* ng, const nghttp2_frame* frame, const uint8_t* namep, size_t namelen,
                          const uint8_t* valuep, size_t valuelen, uint8_t, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers
  H2Session& s = Self(user);
  H2Stream* st = Stream(s, ng, frame->hd.stream_id);
  if (!st) return 0;
  const size_t bytes = namelen + valuelen + 32;
  st->headerBytes_ += bytes;
  if (st->headerBytes_ > s.maxHeaderBytes_) {
    if (st->headerBytes_ > kFarOverFactor * s.maxHeaderBytes_) {
      nghttp2_session_terminate_session(ng, NGHTTP2_ENHANCE_YOUR_CALM);
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    if (!st->tooLarge_) {
      // Answered 431; what it holds goes at once.
      st->tooLarge_ = true;
      st->DropHeaders();
      s.Recount(*st);
    }
    return 0;
  }
  const std::string_view name(reinterpret_cast<const char*>(namep), namelen);
  const std::string_view value(reinterpret_cast<const char*>(valuep), valuelen);
  Request& r = st->req_;
  // A field changes one of the terms of the stream's memory (see
  // HeaderMemory): what that term grew by is added, not the whole counted
  // again.
  size_t grown = 0;
  const auto set = [&grown](std::string& text, std::string_view v) {
    // What fits in the room the text has grows nothing.
    if (v.size() <= text.capacity()) {
      text.assign(v);
      return;
    }
    const size_t before = HeapBytes(text);
    text = v;
    grown = HeapBytes(text) - before;
  };
  if (!name.empty() && name[0] == ':') {
    if (name == ":method") set(r.Method, value);
    else if (name == ":path") set(r.RequestURI, value);
    else if (name == ":authority") set(st->authority_, value);
    // nghttp2 lets :protocol through only on a CONNECT, once our
    // SETTINGS allowed it, and never empty.
    else if (name == ":protocol") set(r.Protocol, value);
    // :scheme carries nothing a handler reads
  } else if (name == "cookie") {
    // HTTP/2 may split cookies over fields; handlers see one, as in HTTP/1.
    const size_t before = HeapBytes(st->cookies_);
    if (!st->cookies_.empty()) st->cookies_ += "; ";
    st->cookies_.append(value);
    grown = HeapBytes(st->cookies_) - before;
  } else {
    const size_t arrayBefore = FieldArrayBytes(r.Headers);
    r.Headers.Add(name, value);
    const Header::Field& f = r.Headers.Fields().back();
    const size_t texts = HeapBytes(f.first) + HeapBytes(f.second);
    st->fieldBytes_ += texts;
    grown = texts + FieldArrayBytes(r.Headers) - arrayBefore;
  }
  if (grown != 0) s.AddHeld(*st, grown);
  // Past the budget with this block (and other streams in progress: one
  // block alone always fits), the stream is refused as a new one would be.
  if (s.heldHeaderBytes_ > s.headerBudget_ && s.streams_.size() > 1) return Refuse(ng, s, frame->hd.stream_id);
  return 0;
}

int H2Callbacks::OnFrameRecv(nghttp2_session* ng, const nghttp2_frame* frame, void* user) {
  H2Session& s = Self(user);
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS: {
      H2Stream* st = Stream(s, ng, frame->hd.stream_id);
      if (!st) return 0;
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) st->EndInput();
      if (frame->headers.cat == NGHTTP2_HCAT_REQUEST && !st->dispatched_) {
        auto it = s.streams_.find(frame->hd.stream_id);
        if (it != s.streams_.end()) s.Dispatch(it->second);
      }
      return 0;
    }
    case NGHTTP2_DATA: {
      H2Stream* st = Stream(s, ng, frame->hd.stream_id);
      if (st && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) st->EndInput();
      return 0;
    }
    case NGHTTP2_PING:
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) && s.shuttingDown_ && !s.goawaySent_) s.SendFinalGoaway();
      return 0;
    case NGHTTP2_WINDOW_UPDATE:
      // More window lets the streams' handlers queue more.
      if (frame->hd.stream_id != 0) {
        if (H2Stream* st = Stream(s, ng, frame->hd.stream_id)) st->SetSendWindow(SendWindow(ng, frame->hd.stream_id));
      } else if (s.connWindowLow_) {
        s.RefreshSendWindows();
      }
      return 0;
    case NGHTTP2_SETTINGS: {
      if (frame->hd.flags & NGHTTP2_FLAG_ACK) return 0;
      // Each entry moves every stream's window by its value less the
      // initial window before the frame: one that takes a window past
      // the maximum is a connection error, not only the stream's.
      bool initialWindow = false;
      for (size_t i = 0; i < frame->settings.niv; ++i) {
        const nghttp2_settings_entry& e = frame->settings.iv[i];
        if (e.settings_id != NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE) continue;
        initialWindow = true;
        if (int64_t{s.largestSendWindow_} + e.value - s.peerInitialWindow_ > NGHTTP2_MAX_WINDOW_SIZE) {
          nghttp2_session_terminate_session(ng, NGHTTP2_FLOW_CONTROL_ERROR);
          return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
      }
      if (initialWindow) {
        s.initialSendWindow_ = nghttp2_session_get_remote_settings(ng, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE);
        s.RefreshSendWindows();
      }
      return 0;
    }
    default:
      return 0;
  }
}

int H2Callbacks::OnDataChunk(nghttp2_session* ng, uint8_t, int32_t id, const uint8_t* data, size_t len,
                             void* user) {
  H2Stream* st = Stream(Self(user), ng, id);
  if (!st || st->handlerDone_) {
    // Nobody will read these bytes: give the window back at once.
    nghttp2_session_consume(ng, id, len);
    return 0;
  }
  st->AppendInput(data, len);
  return 0;
}

int H2Callbacks::OnStreamClose(nghttp2_session* ng, int32_t id, uint32_t, void* user) {
  H2Session& s = Self(user);
  if (id == s.lastLookedUp_) Remember(s, -1, nullptr);
  auto it = s.streams_.find(id);
  if (it == s.streams_.end()) return 0;
  s.heldHeaderBytes_ -= it->second->heldBytes_;
  // Bytes the handler will never read still hold connection window.
  if (const size_t unread = it->second->DropInput()) nghttp2_session_consume_connection(ng, unread);
  it->second->Close();
  // Nobody else holds the stream and its handler is over (its last post
  // has been taken): its request header's storage can serve the next.
  if (it->second->handlerDone_ && it->second.use_count() == 1) s.KeepHeader(*it->second);
  s.streams_.erase(it);
  s.active_ = s.streams_.size();
  return 0;
}

int H2Callbacks::OnFrameSend(nghttp2_session* ng, const nghttp2_frame* frame, void* user) {
  H2Session& s = Self(user);
  const bool ends = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                    (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
  if (frame->hd.type == NGHTTP2_DATA || ends) {
    if (H2Stream* st = Stream(s, ng, frame->hd.stream_id)) {
      // The payload without its padding (padlen counts the length byte).
      if (frame->hd.type == NGHTTP2_DATA)
        st->bodySent_ += static_cast<int64_t>(frame->hd.length - frame->data.padlen);
      if (ends) {
        st->ResponseSent();
        s.StopUpload(*st, true);
      }
    }
  }
  return 0;
}

ssize_t H2Callbacks::ReadData(nghttp2_session* ng, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                              nghttp2_data_source* source, void* user) {
  const ssize_t n = static_cast<H2Stream*>(source->ptr)->ReadOutput(buf, length, flags, ng, id);
  // What goes out may take the connection's window below the bound.
  if (n > 0 && nghttp2_session_get_remote_window_size(ng) - n < static_cast<ssize_t>(kMaxPendingOutput))
    Self(user).connWindowLow_ = true;
  return n;
}

}  // namespace velport::http::internal
