#include "velport/http/body_limit.h"

#include <algorithm>
#include <utility>

namespace velport::http {

const Error ErrBodyTooLarge = Error::New("http: request body too large");

MaxBytesReader::MaxBytesReader(Request& r, int64_t limit)
    : r_(r), inner_(r.body), left_(std::max<int64_t>(limit, 0)) {
  r.body = this;
}

MaxBytesReader::~MaxBytesReader() { r_.body = inner_; }

Result<size_t> MaxBytesReader::Read(char* buf, size_t n) {
  if (err_) return {0, err_};
  if (n == 0) return {0, {}};
  if (inner_ == nullptr) return {0, {}};
  if (left_ > 0) {
    auto [got, err] = inner_->Read(buf, static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(n))));
    left_ -= static_cast<int64_t>(got);
    if (err) err_ = err;
    return {got, err};
  }
  // At the limit: only the end of the body may follow. One byte more
  // tells, without reading on into a body of any size.
  char probe;
  auto [got, err] = inner_->Read(&probe, 1);
  if (err) {
    err_ = err;
    return {0, err};
  }
  if (got == 0) return {0, {}};
  err_ = ErrBodyTooLarge;
  // The rest of the body is unread: it must not be taken for the next
  // request, and reading it all may take long.
  r_.Close = true;
  return {0, err_};
}

namespace {

class MaxBytes final : public Handler {
 public:
  MaxBytes(HandlerPtr h, int64_t limit) : h_(std::move(h)), limit_(limit) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override {
    MaxBytesReader limited(r, limit_);
    h_->ServeHTTP(w, r);
  }

 private:
  HandlerPtr h_;
  int64_t limit_;
};

}  // namespace

HandlerPtr MaxBytesHandler(HandlerPtr h, int64_t limit) { return std::make_shared<MaxBytes>(std::move(h), limit); }

void BodyTooLarge(ResponseWriter& w, Request& r) {
  r.Close = true;
  WriteError(w, ErrBodyTooLarge.Message(), 413);
}

}  // namespace velport::http
