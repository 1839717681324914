// Drives an HTTP/1 ServerCodec in memory the way a connection does, for
// the codec's tests and its fuzz target: bytes are fed in parts, each
// request's body is read to its end, then the request is answered (200,
// its method and target as the body; nothing for HEAD) and persistence
// decides whether the next request is read. What happened is written down
// as text lines; body pieces are joined, so that how the input was split
// does not show.
#pragma once

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>

#include "velport/http/header.h"
#include "velport/http/internal/h1/persistence.h"
#include "velport/http/internal/h1/response_encoder.h"
#include "velport/http/internal/h1/server_codec.h"
#include "velport/http/internal/wire/completion.h"
#include "velport/http/request.h"

namespace velport::http::internal::testing {

inline constexpr std::string_view kScriptDate = "Thu, 24 Dec 2026 23:59:59 GMT";

class H1Script {
 public:
  explicit H1Script(ServerCodec::Limits limits = {}) : codec_(limits) {}

  void Feed(std::string_view part) {
    if (stopped_) return;
    pending_.append(part);
    Pump();
  }

  // One line per event: "head GET /a HTTP/1.1", "body <bytes>", "end",
  // "error <status>", "close" (the connection closes after a response).
  const std::string& Events() const noexcept { return events_; }
  // The bytes the server sent.
  const std::string& Output() const noexcept { return out_; }
  bool Stopped() const noexcept { return stopped_; }
  int Heads() const noexcept { return heads_; }
  int Responses() const noexcept { return responses_; }
  // What came before a refusal (all of it, with none).
  std::string_view OutputBeforeRefusal() const noexcept { return std::string_view(out_).substr(0, refusedAt_); }
  std::string_view EventsBeforeRefusal() const noexcept {
    return std::string_view(events_).substr(0, eventsBeforeRefusal_);
  }
  bool Refused() const noexcept { return refusedAt_ != std::string::npos; }
  // Each head's fields, a line each ("name: value"), then an empty line.
  const std::string& FieldLines() const noexcept { return fieldLines_; }
  // Every head's lookups by name (made before its fields were asked for
  // whole) agreed with its fields.
  bool LookupsAgree() const noexcept { return lookupsAgree_; }
  // Bytes the codec has not taken yet.
  size_t Pending() const noexcept { return pending_.size(); }

 private:
  void NoteFields() {
    static constexpr std::string_view kNames[] = {"host", "Content-Length", "TRANSFER-ENCODING", "x", "a"};
    std::string_view got[std::size(kNames)];
    bool has[std::size(kNames)];
    for (size_t i = 0; i < std::size(kNames); ++i) {
      got[i] = req_.Headers.Get(kNames[i]);
      has[i] = req_.Headers.Has(kNames[i]);
    }
    const bool empty = req_.Headers.Empty();
    const auto& fields = req_.Headers.Fields();
    for (size_t i = 0; i < std::size(kNames); ++i) {
      const auto it = std::find_if(fields.begin(), fields.end(),
                                   [&](const Header::Field& f) { return EqualFold(f.first, kNames[i]); });
      if (has[i] != (it != fields.end()) || got[i] != (it == fields.end() ? std::string_view() : it->second))
        lookupsAgree_ = false;
    }
    if (empty != fields.empty()) lookupsAgree_ = false;
    for (const auto& [name, value] : fields) fieldLines_ += name + ": " + value + "\n";
    fieldLines_ += "\n";
  }
  void Log(std::string_view line) {
    events_.append(line);
    events_.push_back('\n');
  }
  void Stop(int status) {
    refusedAt_ = out_.size();
    eventsBeforeRefusal_ = events_.size();
    Log("error " + std::to_string(status));
    out_.append(ErrorReply(status));
    stopped_ = true;
  }

  void Pump() {
    while (!stopped_) {
      if (!inBody_) {
        if (!codec_.Begun()) codec_.Begin();
        const ServerCodec::Step s = codec_.ParseHead(pending_, req_, "peer");
        pending_.erase(0, s.used);
        switch (s.event) {
          case ServerCodec::Event::Head:
            ++heads_;
            Log("head " + req_.Method + " " + req_.RequestURI + " " + req_.Proto);
            NoteFields();
            inBody_ = true;
            continue;
          case ServerCodec::Event::Error:
            return Stop(s.status);
          case ServerCodec::Event::NoRequest:
            return;
          default:
            if (pending_.size() >= codec_.InputLimit()) return Stop(431);
            return;
        }
      }
      if (codec_.ContinueOwed() && codec_.TakeContinue()) out_.append(kContinueHead);
      char tmp[7];
      const ServerCodec::Step s = codec_.ReadBody(pending_, tmp, sizeof tmp);
      pending_.erase(0, s.used);
      switch (s.event) {
        case ServerCodec::Event::Body:
          body_.append(tmp, s.body);
          continue;
        case ServerCodec::Event::BodyEnd:
          Respond();
          continue;
        case ServerCodec::Event::Error:
          return Stop(s.status);
        default:
          if (pending_.size() >= codec_.InputLimit()) return Stop(400);
          return;
      }
    }
  }

  void Respond() {
    if (!body_.empty()) {
      // One line: line breaks in the body are written as \r and \n.
      std::string line = "body ";
      for (char ch : body_) {
        if (ch == '\r' || ch == '\n' || ch == '\\') {
          line.push_back('\\');
          line.push_back(ch == '\r' ? 'r' : ch == '\n' ? 'n' : '\\');
        } else {
          line.push_back(ch);
        }
      }
      Log(line);
    }
    Log("end");
    body_.clear();
    inBody_ = false;
    ++responses_;
    const bool isHead = req_.Method == "HEAD";
    const std::string text = req_.Method + " " + req_.RequestURI;
    const Header h;
    const Completion c = Complete(200, h, isHead ? std::string_view() : text,
                                  isHead ? 0 : static_cast<int64_t>(text.size()), true, isHead);
    ExchangeFacts f;
    f.http11 = req_.ProtoAtLeast(1, 1);
    f.requestClose = req_.Close;
    codec_.EncodeHead(out_, c, h, kScriptDate, isHead, f);
    if (!isHead) out_.append(text);
    f.bodyEnded = codec_.BodyDone();
    f.unreadInput = !pending_.empty();
    codec_.End();
    if (DecidePersistence(f).after != Persistence::After::KeepAlive) {
      Log("close");
      stopped_ = true;
    }
  }

  ServerCodec codec_;
  Request req_;
  std::string pending_;
  std::string body_;
  std::string events_;
  std::string out_;
  std::string fieldLines_;
  bool lookupsAgree_ = true;
  size_t refusedAt_ = std::string::npos;
  size_t eventsBeforeRefusal_ = std::string::npos;
  bool inBody_ = false;
  bool stopped_ = false;
  int heads_ = 0;
  int responses_ = 0;
};

}  // namespace velport::http::internal::testing
