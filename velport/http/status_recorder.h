// StatusRecorder: a ResponseWriter that passes every call on to another
// and notes what the handler sent, as the server would report it: the
// final status (the first one of 200 and up, or 101; an interim 1xx
// leaves it to come; an invalid one counts as the 500 the server sends)
// and the body bytes handed on. For wrappers that report on a response
// under a writer that cannot tell when its exchange ends
// (ResponseWriter::OnExchangeEnd returns false).
//
// Threads: the handler's, as for the writer it wraps.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "velport/http/handler.h"

namespace velport::http {

class StatusRecorder final : public ResponseWriter {
 public:
  explicit StatusRecorder(ResponseWriter& inner) : inner_(inner) {}

  Header& Headers() override { return inner_.Headers(); }
  void WriteHeader(int status) override;
  Result<size_t> Write(std::string_view data) override;
  void Flush() override;
  // Passed on whole, so the connection's own way of sending files is kept.
  Error SendFile(int fd, int64_t offset, int64_t length) override;
  Error SetReadDeadline(std::chrono::steady_clock::time_point at) override { return inner_.SetReadDeadline(at); }
  Error SetWriteDeadline(std::chrono::steady_clock::time_point at) override { return inner_.SetWriteDeadline(at); }
  bool OnExchangeEnd(std::function<void(const ExchangeEnd&)> fn) override {
    return inner_.OnExchangeEnd(std::move(fn));
  }
  Result<std::unique_ptr<TakenConn>> TakeOver() override { return inner_.TakeOver(); }

  // The final status so far; 0 while the handler has sent nothing (the
  // server then answers 200).
  int Status() const noexcept { return status_; }
  int64_t Bytes() const noexcept { return bytes_; }
  // Whether the head has left the server's buffer: after a Flush, or once
  // the body outgrew what the server holds back.
  bool Committed() const noexcept;

 private:
  void Started() noexcept {
    if (status_ == 0) status_ = 200;
  }

  ResponseWriter& inner_;
  int status_ = 0;
  int64_t bytes_ = 0;
  bool flushed_ = false;
};

}  // namespace velport::http
