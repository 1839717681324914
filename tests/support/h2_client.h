// A minimal HTTP/2 client over TLS, for tests that open several streams on
// one connection and watch when each is answered.
#pragma once

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include "support/tls_client.h"

namespace velport::testing {

class H2Client {
 public:
  struct Stream {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // the final response's
    std::string body;
    bool closed = false;
    uint32_t errorCode = 0;  // RST_STREAM's, once closed
    // Request body: sent as far as it goes, then deferred until `eof`.
    std::string out;
    // Offset into out of the next byte to hand over. It stays valid when Finish appends, since
    // nothing is removed from the front.
    size_t sent = 0;
    bool eof = true;
  };

  // `settings`: the client's own SETTINGS (say INITIAL_WINDOW_SIZE 0, a
  // client that takes no response data). Without `checkMessages` nghttp2
  // leaves the responses' fields as they came (it drops a content-length
  // on a 2xx to CONNECT, say), for tests of what the server sends.
  explicit H2Client(int port, std::vector<nghttp2_settings_entry> settings = {}, bool checkMessages = true)
      : tls_(port, {"h2"}, std::chrono::seconds(10)) {
    if (!tls_.ok() || tls_.Alpn() != "h2") return;
    ::fcntl(tls_.fd(), F_SETFL, ::fcntl(tls_.fd(), F_GETFL) | O_NONBLOCK);
    SSL_set_mode(tls_.ssl(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_send_callback(cb, &H2Client::OnSend);
    nghttp2_session_callbacks_set_on_header_callback(cb, &H2Client::OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &H2Client::OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &H2Client::OnClose);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &H2Client::OnFrame);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    if (!checkMessages) nghttp2_option_set_no_http_messaging(opt, 1);
    nghttp2_session_client_new2(&session_, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    ok_ = nghttp2_session_send(session_) == 0;
  }
  ~H2Client() {
    if (session_) nghttp2_session_del(session_);
  }
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  bool ok() const { return ok_; }

  // Opens a stream; with `body` a POST whose Content-Length is `length`
  // (none when `declareLength` is false) and of which only `body` is sent
  // until Finish.
  int32_t Request(const std::string& path, const std::string* body = nullptr, size_t length = 0,
                  bool declareLength = true) {
    const std::string len = std::to_string(length);
    const std::string method = body ? "POST" : "GET";
    std::vector<nghttp2_nv> nva = {Nv(":method", method), Nv(":scheme", "https"), Nv(":authority", "127.0.0.1"),
                                   Nv(":path", path)};
    auto s = std::make_unique<Stream>();
    nghttp2_data_provider data{};
    if (body) {
      if (declareLength) nva.push_back(Nv("content-length", len));
      s->out = *body;
      s->eof = false;
      data.source.ptr = s.get();
      data.read_callback = &H2Client::OnRead;
    }
    const int32_t id =
        nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), body ? &data : nullptr, s.get());
    if (id > 0) streams_[id] = std::move(s);
    (void)nghttp2_session_send(session_);
    return id;
  }
  // Opens a stream with the header `fields` as given (pseudo-fields
  // first); with `upload` its DATA goes as Send gives it, until Finish.
  int32_t Submit(const std::vector<std::pair<std::string, std::string>>& fields, bool upload) {
    std::vector<nghttp2_nv> nva;
    for (const auto& [n, v] : fields) nva.push_back(Nv(n, v));
    auto s = std::make_unique<Stream>();
    nghttp2_data_provider data{};
    if (upload) {
      s->eof = false;
      data.source.ptr = s.get();
      data.read_callback = &H2Client::OnRead;
    }
    const int32_t id =
        nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), upload ? &data : nullptr, s.get());
    if (id > 0) streams_[id] = std::move(s);
    (void)nghttp2_session_send(session_);
    return id;
  }
  // Sends more of an upload opened by Submit (or Request), as the window
  // lets it go.
  void Send(int32_t id, const std::string& bytes) {
    streams_.at(id)->out += bytes;
    nghttp2_session_resume_data(session_, id);
    (void)nghttp2_session_send(session_);
  }
  // The server's value of a setting, as its SETTINGS so far gave it.
  uint32_t ServerSetting(nghttp2_settings_id id) const { return nghttp2_session_get_remote_settings(session_, id); }
  // Whether the server's first SETTINGS has come.
  bool HaveServerSettings() const { return settingsSeen_; }

  // Gives stream `id` (0: the connection) `n` more bytes of window.
  void Grant(int32_t id, int32_t n) { nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, id, n); }

  // Resets a stream at once, as a client that gives up does.
  void Reset(int32_t id) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    (void)nghttp2_session_send(session_);
  }
  // Sends the rest of a POST body opened by Request.
  void Finish(int32_t id, const std::string& rest) {
    Stream& s = *streams_.at(id);
    s.out += rest;
    s.eof = true;
    nghttp2_session_resume_data(session_, id);
    (void)nghttp2_session_send(session_);
  }
  const Stream& At(int32_t id) const { return *streams_.at(id); }
  // Whether the server has closed the connection, and the GOAWAY frames it
  // sent, as far as Pump has seen.
  bool Ended() const { return ended_; }
  int Goaways() const { return goaways_; }
  bool Answered(int32_t id) const { return At(id).closed && At(id).status == 200; }

  // Exchanges frames until `done` holds, the connection fails or
  // `deadline` passes; returns `done()`.
  bool Pump(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      // Receiving can queue replies such as a SETTINGS acknowledgement. Sending before `done` is
      // checked gets them on their way even in the round that ends the loop.
      if (nghttp2_session_send(session_) != 0) return done();
      if (done()) return true;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      // Bytes OpenSSL has already decrypted no longer make the socket readable, so polling with
      // some pending could wait for nothing.
      if (SSL_pending(tls_.ssl()) == 0) {
        pollfd p{tls_.fd(), POLLIN, 0};
        // Waits at most 100 ms at a time, so that `done` is looked at again and a blocked write
        // retried even when nothing arrives.
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long>(left, 100)));
        if (r < 0) return done();
        if (r == 0) continue;
      }
      unsigned char buf[16384];
      const int n = SSL_read(tls_.ssl(), buf, sizeof buf);
      if (n > 0) {
        if (nghttp2_session_mem_recv(session_, buf, static_cast<size_t>(n)) < 0) return done();
        continue;
      }
      // Wanting more input is normal here: a readable socket may hold just part of a TLS record.
      const int e = SSL_get_error(tls_.ssl(), n);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        ended_ = true;  // the server closed the connection
        return done();
      }
    }
  }

 private:
  // Views of texts that outlive the submit call.
  static nghttp2_nv Nv(std::string_view name, std::string_view value) {
    // nghttp2 copies names and values on submit (no NO_COPY flags).
    return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
            NGHTTP2_NV_FLAG_NONE};
  }
  static ssize_t OnSend(nghttp2_session*, const uint8_t* data, size_t n, int, void* self) {
    auto* c = static_cast<H2Client*>(self);
    const int w = SSL_write(c->tls_.ssl(), data, static_cast<int>(n));
    if (w > 0) return w;
    const int e = SSL_get_error(c->tls_.ssl(), w);
    if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) return NGHTTP2_ERR_WOULDBLOCK;
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  static int OnHeader(nghttp2_session* s, const nghttp2_frame* f, const uint8_t* name, size_t nlen,
                      const uint8_t* value, size_t vlen, uint8_t, void*) {
    auto* st = static_cast<Stream*>(nghttp2_session_get_stream_user_data(s, f->hd.stream_id));
    if (!st) return 0;
    const std::string n(reinterpret_cast<const char*>(name), nlen), v(reinterpret_cast<const char*>(value), vlen);
    if (n == ":status") {
      st->status = std::atoi(v.c_str());
      if (st->status >= 200) st->headers.clear();  // interim responses' fields are not kept
    } else if (f->headers.cat != NGHTTP2_HCAT_HEADERS) {
      st->headers.emplace_back(n, v);
    }
    return 0;
  }
  static int OnData(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t n, void*) {
    if (auto* st = static_cast<Stream*>(nghttp2_session_get_stream_user_data(s, id)))
      st->body.append(reinterpret_cast<const char*>(data), n);
    return 0;
  }
  static int OnClose(nghttp2_session* s, int32_t id, uint32_t code, void*) {
    if (auto* st = static_cast<Stream*>(nghttp2_session_get_stream_user_data(s, id))) {
      st->closed = true;
      st->errorCode = code;
    }
    return 0;
  }
  static int OnFrame(nghttp2_session*, const nghttp2_frame* f, void* self) {
    auto* c = static_cast<H2Client*>(self);
    if (f->hd.type == NGHTTP2_GOAWAY) ++c->goaways_;
    if (f->hd.type == NGHTTP2_SETTINGS && !(f->hd.flags & NGHTTP2_FLAG_ACK)) c->settingsSeen_ = true;
    return 0;
  }
  static ssize_t OnRead(nghttp2_session*, int32_t, uint8_t* buf, size_t n, uint32_t* flags, nghttp2_data_source* src,
                        void*) {
    auto* st = static_cast<Stream*>(src->ptr);
    const size_t k = std::min(n, st->out.size() - st->sent);
    std::copy_n(st->out.data() + st->sent, k, buf);
    st->sent += k;
    if (st->sent < st->out.size()) return static_cast<ssize_t>(k);
    if (st->eof) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(k);
    }
    return k > 0 ? static_cast<ssize_t>(k) : ssize_t{NGHTTP2_ERR_DEFERRED};
  }

  TlsConnection tls_;
  bool ok_ = false;
  bool ended_ = false;
  bool settingsSeen_ = false;
  int goaways_ = 0;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::unique_ptr<Stream>> streams_;
};

}  // namespace velport::testing
