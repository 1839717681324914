#include "velport/http/internal/h2/session.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "velport/base/ascii.h"
#include "velport/http/internal/h2/callbacks.h"
#include "velport/http/internal/h2/stream.h"
#include "velport/http/internal/wire/completion.h"
#include "velport/http/internal/wire/http_date.h"
#include "velport/http/internal/wire/target.h"

namespace velport::http::internal {

namespace {

// The memory that the requests of one connection's streams may hold at
// once, in limits of one block, and at least kMinHeaderBudget: past it,
// new streams are refused.
constexpr size_t kConnectionHeaderBudget = 4;
// So that a small limit still leaves room for a browser's hundred
// ordinary requests at once.
constexpr size_t kMinHeaderBudget = size_t{1} << 20;
constexpr int32_t kStreamWindow = 256 * 1024;
constexpr int32_t kConnectionWindow = 1 << 20;
constexpr uint32_t kMaxConcurrentStreams = 250;
// Request headers kept for new streams, and the most one may have held
// to be kept: a desktop browser's (16 fields, about 1.2 KiB as allocated)
// fits, and a connection keeps 32 KiB at most, while it is busy (they go
// with nghttp2's spare blocks once it is quiet: ReleaseSpareMemory).
constexpr size_t kSpareHeaders = 16;
constexpr size_t kSpareHeaderFields = 32;
constexpr size_t kSpareHeaderBytes = 2048;
// Runs of stream ids a client skipped that a connection remembers.
constexpr size_t kMaxSkippedRanges = 1024;

nghttp2_nv MakeNv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

// Fields that belong to one HTTP/1.x hop and are malformed in HTTP/2.
bool ConnectionSpecific(std::string_view name) {
  return EqualFold(name, "connection") || EqualFold(name, "keep-alive") || EqualFold(name, "proxy-connection") ||
         EqualFold(name, "transfer-encoding") || EqualFold(name, "upgrade");
}

}  // namespace

H2Session::H2Session(HandlerPtr handler, std::string remoteAddr, Hooks hooks)
    : remoteAddr_(std::move(remoteAddr)),
      tls_(std::move(hooks.tls)),
      env_(std::make_shared<const StreamEnv>(StreamEnv{
          std::move(handler), std::move(hooks.post), std::move(hooks.handOff),
          hooks.log ? std::move(hooks.log) : std::make_shared<const ServerLog>(), std::move(hooks.replied),
          hooks.maxBodyBytes})),
      run_(std::move(hooks.run)),
      maxHeaderBytes_(hooks.maxHeaderBytes),
      headerBudget_(hooks.headerBudget != 0 ? hooks.headerBudget
                    : hooks.maxHeaderBytes > kMinHeaderBudget / kConnectionHeaderBudget
                        ? (hooks.maxHeaderBytes > SIZE_MAX / kConnectionHeaderBudget
                               ? SIZE_MAX
                               : kConnectionHeaderBudget * hooks.maxHeaderBytes)
                        : kMinHeaderBudget),
      readTimeout_(hooks.readTimeout),
      writeTimeout_(hooks.writeTimeout),
      connectProtocol_(hooks.connectProtocol),
      handlers_(hooks.handlers) {}

std::shared_ptr<H2Session> H2Session::Create(HandlerPtr handler, std::string remoteAddr, Hooks hooks) {
  return std::shared_ptr<H2Session>(new H2Session(std::move(handler), std::move(remoteAddr), std::move(hooks)));
}

H2Session::~H2Session() {
  Abort();
  if (ng_) nghttp2_session_del(ng_);
}

Error H2Session::Start() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return Error::New("http2: out of memory");
  nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, H2Callbacks::OnBeginFrame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, H2Callbacks::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, H2Callbacks::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, H2Callbacks::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, H2Callbacks::OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, H2Callbacks::OnStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, H2Callbacks::OnFrameSend);
  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return Error::New("http2: out of memory");
  }
  // The handler's reads decide when window credit goes back.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  const int rv = nghttp2_session_server_new3(&ng_, cbs, this, opt, mem_.Mem());
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) {
    ng_ = nullptr;
    return Error::New(std::string("http2: ") + nghttp2_strerror(rv));
  }
  // With ENABLE_CONNECT_PROTOCOL nghttp2 takes a :protocol field and
  // checks its rules itself: not empty, only on a CONNECT, which then has
  // :scheme, :path and :authority like any request; a stream that breaks
  // them is reset (PROTOCOL_ERROR) before it reaches us.
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(std::min<size_t>(maxHeaderBytes_, UINT32_MAX))},
      {NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1},
  };
  const size_t count = std::size(settings) - (connectProtocol_ ? 0 : 1);
  if (int e = nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, settings, count); e != 0)
    return Error::New(std::string("http2: ") + nghttp2_strerror(e));
  if (int e = nghttp2_session_set_local_window_size(ng_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow); e != 0)
    return Error::New(std::string("http2: ") + nghttp2_strerror(e));
  return {};
}

Error H2Session::Receive(std::string_view bytes) {
  if (!ng_ || fatal_) return Error::New("http2: session closed");
  const ssize_t rv =
      nghttp2_session_mem_recv(ng_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (rv < 0) {
    fatal_ = true;
    // What the session queued on its way out (a GOAWAY) still goes.
    drainOnly_ = nghttp2_session_want_write(ng_) != 0;
    return Error::New(std::string("http2: ") + nghttp2_strerror(static_cast<int>(rv)));
  }
  return {};
}

void H2Session::TakeOutput(std::string& out, size_t max) {
  if (!ng_ || (fatal_ && !drainOnly_)) return;
  if (fatal_) drainOnly_ = false;
  size_t taken = 0;
  while (taken < max) {
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(ng_, &data);
    if (n < 0) {
      fatal_ = true;
      return;
    }
    if (n == 0) return;
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    taken += static_cast<size_t>(n);
  }
}

bool H2Session::Finished() const {
  if (!ng_ || fatal_) return true;
  return nghttp2_session_want_read(ng_) == 0 && nghttp2_session_want_write(ng_) == 0;
}

void H2Session::Shutdown() {
  if (!ng_ || shuttingDown_) return;
  shuttingDown_ = true;
  if (streams_.empty()) {
    // Idle: no round trip to wait for.
    SendFinalGoaway();
    return;
  }
  // Announce first, so requests already on the wire are still taken; the
  // final GOAWAY follows when the client answers the PING.
  nghttp2_submit_shutdown_notice(ng_);
  nghttp2_submit_ping(ng_, NGHTTP2_FLAG_NONE, nullptr);
}

void H2Session::SendFinalGoaway() {
  goawaySent_ = true;
  nghttp2_submit_goaway(ng_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(ng_), NGHTTP2_NO_ERROR,
                        nullptr, 0);
}

void H2Session::Abort() {
  fatal_ = true;
  for (auto& [id, st] : streams_) st->Close();
  lastLookedUp_ = -1;
  lastStream_ = nullptr;
  streams_.clear();
  active_ = 0;
  heldHeaderBytes_ = 0;
}

void H2Session::Recount(H2Stream& st) {
  const size_t now = st.HeaderMemory();
  heldHeaderBytes_ = heldHeaderBytes_ - st.heldBytes_ + now;
  st.heldBytes_ = now;
  peakHeaderBytes_ = std::max(peakHeaderBytes_, heldHeaderBytes_);
}

void H2Session::AddHeld(H2Stream& st, size_t grown) {
  st.heldBytes_ += grown;
  heldHeaderBytes_ += grown;
  peakHeaderBytes_ = std::max(peakHeaderBytes_, heldHeaderBytes_);
}

void H2Session::KeepHeader(H2Stream& st) {
  Header& h = st.req_.Headers;
  if (spareHeaders_.size() >= kSpareHeaders || h.Fields().size() > kSpareHeaderFields ||
      st.fieldBytes_ > kSpareHeaderBytes)
    return;
  h.Clear();
  spareHeaders_.push_back(std::move(h));
}

void H2Session::Dispatch(const std::shared_ptr<H2Stream>& st) {
  st->dispatched_ = true;
  Request& r = st->req_;
  if (st->tooLarge_) return RespondDirect(st, 431);
  r.Proto = "HTTP/2.0";
  r.ProtoMajor = 2;
  r.ProtoMinor = 0;
  if (!st->cookies_.empty()) {
    r.Headers.Add("cookie", st->cookies_);
    st->fieldBytes_ += HeapBytes(r.Headers.Fields().back().second);
    std::string().swap(st->cookies_);
  }
  // A plain CONNECT names its target in :authority and has no :path; an
  // extended one has a :path, its target, and :authority as any request.
  st->tunnel_ = r.Method == "CONNECT";
  if (st->tunnel_ && r.Protocol.empty()) r.RequestURI = st->authority_;
  if (!ParseRequestTarget(r)) return RespondDirect(st, 400);
  // The authority has no userinfo in HTTP/2, and a host field beside
  // :authority names the same one: otherwise the request is malformed,
  // a stream error (nghttp2 refuses a second host field itself).
  const std::string_view host = r.Headers.Get("host");
  if (!st->authority_.empty()) {
    if (!host.empty() && !EqualFold(host, st->authority_)) return ResetMalformed(st);
    r.Host = std::move(st->authority_);
  } else if (r.Host.empty()) {
    r.Host = host;
  }
  if (r.Host.find('@') != std::string::npos) return ResetMalformed(st);
  Recount(*st);  // the texts taken apart, and the cookie field
  st->sendWindow_ = initialSendWindow_;  // no handler yet: no lock
  if (st->InputEnded()) {
    r.ContentLength = 0;
  } else {
    // A tunnel's bytes have no length (nghttp2 checks no content-length
    // on a plain CONNECT).
    r.ContentLength = st->tunnel_ ? -1 : DeclaredLength(r.Headers);
  }
  r.body = st.get();
  if (readTimeout_.count() > 0 || writeTimeout_.count() > 0) {
    const auto now = std::chrono::steady_clock::now();
    if (readTimeout_.count() > 0) st->readBy_ = now + readTimeout_;
    if (writeTimeout_.count() > 0) st->writeBy_ = now + writeTimeout_;
  }
  // Not for a tunnel: its reader may be another thread than its writer,
  // and what a CONNECT's client waits for is the 2xx.
  st->expectContinue_ =
      !st->tunnel_ && !st->InputEnded() && EqualFold(r.Headers.Get("expect"), "100-continue");
  run_(st);
}

void H2Session::ResetMalformed(const std::shared_ptr<H2Stream>& st) {
  st->handlerDone_ = true;
  nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, st->id_, NGHTTP2_PROTOCOL_ERROR);
}

bool H2Session::NoteClientStream(int32_t id) {
  if (id > lastClientStream_) {
    // Ids between are closed without having been used.
    if (id > lastClientStream_ + 2) {
      if (skippedIds_.size() == kMaxSkippedRanges) skippedIds_.pop_front();  // forgotten: then only ignored
      skippedIds_.emplace_back(lastClientStream_ + 2, id - 2);
    }
    lastClientStream_ = id;
    return true;
  }
  // Ranges in the order of their ids: the last one starting at or below id.
  auto it = std::upper_bound(skippedIds_.begin(), skippedIds_.end(), id,
                             [](int32_t v, const std::pair<int32_t, int32_t>& r) { return v < r.first; });
  return it == skippedIds_.begin() || std::prev(it)->second < id;
}

void H2Session::RespondDirect(const std::shared_ptr<H2Stream>& st, int status) {
  st->handlerDone_ = true;
  if (env_->replied) {
    const Request& r = st->req_;
    env_->replied(ServerReply{remoteAddr_, r.Method, r.RequestURI, "HTTP/2.0", status, 0, {},
                         status == 431 ? nullptr : &r.Headers, status == 431 ? std::string_view() : r.Host});
  }
  const std::string code = std::to_string(status);
  const std::string name = ":status";
  const std::string clName = "content-length", zero = "0";
  const nghttp2_nv nva[] = {MakeNv(name, code), MakeNv(clName, zero)};
  nghttp2_submit_response(ng_, st->id_, nva, std::size(nva), nullptr);
}

void H2Session::SubmitResponse(int32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end() || !ng_) return;  // reset meanwhile
  SubmitResponse(*it->second);
}

void H2Session::SubmitResponse(H2Stream& st) {
  const int32_t id = st.id_;
  // Built straight from the stream's head: nghttp2 copies the fields (in
  // one allocation) before this returns, so the names lowered here and
  // the date may live in scratch space. The constant names are not copied.
  const auto fixedNv = [](std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NO_COPY_NAME};
  };
  std::vector<nghttp2_nv>& nva = nvScratch_;
  nva.clear();
  char status[3];
  const int code = std::clamp(st.headStatus_, 100, 999);
  status[0] = static_cast<char>('0' + code / 100);
  status[1] = static_cast<char>('0' + code / 10 % 10);
  status[2] = static_cast<char>('0' + code % 10);
  nva.push_back(fixedNv(":status", std::string_view(status, 3)));
  if (st.headDate_) nva.push_back(fixedNv("date", HttpDateNow()));
  if (!st.headType_.empty()) nva.push_back(fixedNv("content-type", st.headType_));
  char lengthDigits[kDecimalMost];
  if (st.headLength_ >= 0)
    nva.push_back(fixedNv("content-length", DecimalDigits(static_cast<uint64_t>(st.headLength_), lengthDigits)));
  // The handler's names, lowered into one buffer sized first, so that the
  // pointers into it stay put.
  const bool tunnel = st.tunnelOpen_;
  const auto& fields = st.headers_.Fields();
  size_t nameChars = 0;
  for (const auto& f : fields) nameChars += f.first.size();
  std::string& names = nameScratch_;
  names.clear();
  names.reserve(nameChars);
  const size_t firstOwn = nva.size();
  for (const auto& [name, value] : fields) {
    if (ConnectionSpecific(name) || (tunnel && EqualFold(name, "content-length"))) continue;
    const size_t at = names.size();
    for (const char ch : name) names.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + ('a' - 'A')) : ch);
    nva.push_back(nghttp2_nv{nullptr, reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), at, value.size(),
                             NGHTTP2_NV_FLAG_NONE});
  }
  // Offsets become pointers once the buffer is complete.
  for (size_t i = firstOwn; i < nva.size(); ++i) {
    const size_t at = nva[i].namelen;
    const size_t end = i + 1 < nva.size() ? nva[i + 1].namelen : names.size();
    nva[i].name = reinterpret_cast<uint8_t*>(names.data() + at);
    nva[i].namelen = end - at;
  }
  nghttp2_data_provider prd{};
  prd.source.ptr = &st;
  prd.read_callback = H2Callbacks::ReadData;
  nghttp2_submit_response(ng_, id, nva.data(), nva.size(), st.withBody_ ? &prd : nullptr);
}

void H2Session::SubmitContinue(int32_t id) {
  if (!ng_ || !streams_.count(id)) return;
  const std::string name = ":status", code = "100";
  const nghttp2_nv nv = MakeNv(name, code);
  nghttp2_submit_headers(ng_, NGHTTP2_FLAG_NONE, id, nullptr, &nv, 1, nullptr);
}

void H2Session::RefreshSendWindows() {
  for (auto& [id, st] : streams_) st->SetSendWindow(SendWindow(ng_, id));
  // Past the largest bound the connection's window limits no stream: its
  // updates need not visit them all until it is low again.
  connWindowLow_ = nghttp2_session_get_remote_window_size(ng_) < static_cast<int32_t>(kMaxPendingOutput);
}

void H2Session::ResumeData(int32_t id) {
  if (ng_ && streams_.count(id)) nghttp2_session_resume_data(ng_, id);
}

void H2Session::Consume(int32_t id, size_t n) {
  if (ng_ && !fatal_) nghttp2_session_consume(ng_, id, n);
}

void H2Session::StreamDone(H2Stream& st) {
  st.handlerDone_ = true;
  if (const size_t unread = st.DropInput()) nghttp2_session_consume(ng_, st.id_, unread);
  StopUpload(st, false);
}

void H2Session::Finish(int32_t id, Last last) {
  if (last == Last::kNone) return;
  // Looked up once for both steps: what is submitted here only queues
  // frames, and no callback (which could close the stream) runs before
  // the next send.
  auto it = streams_.find(id);
  H2Stream* st = it != streams_.end() && ng_ ? it->second.get() : nullptr;  // null: reset meanwhile
  switch (last) {
    case Last::kNone:
    case Last::kDone:
      break;
    case Last::kSubmitDone:
      if (st) SubmitResponse(*st);
      break;
    case Last::kResumeDone:
      if (st) nghttp2_session_resume_data(ng_, id);
      break;
    case Last::kResetDone:
      if (ng_) nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
      break;
  }
  if (st) StreamDone(*st);
}

void H2Session::StopUpload(H2Stream& st, bool responseEnded) {
  if (!ng_ || !st.handlerDone_ || st.InputEnded()) return;
  const int32_t id = st.id_;
  if (!responseEnded && nghttp2_session_get_stream_local_close(ng_, id) != 1) return;
  // The response is complete and nobody reads the rest of the body: ask
  // the client to stop sending it, without error (clients otherwise wait
  // to finish an upload that the server only throws away).
  nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
}

}  // namespace velport::http::internal
