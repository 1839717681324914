/*
 * Calls pass through to the wrapped writer, leaving a status, a byte count and a flush flag;
 * Committed reads the last two.
 */
#include "velport/http/status_recorder.h"

#include "velport/http/internal/wire/completion.h"

namespace velport::http {

void StatusRecorder::WriteHeader(int status) {
  if (status_ == 0) {
    // A 103 leaves status_ at 0, so a later 404 is still recorded.
    if (status < 100 || status > 999)
      status_ = 500;
    else if (status >= 200 || status == 101)
      status_ = status;
  }
  inner_.WriteHeader(status);
}

Result<size_t> StatusRecorder::Write(std::string_view data) {
  Started();
  Result<size_t> res = inner_.Write(data);
  // Added even when the write reports an error.
  bytes_ += static_cast<int64_t>(res.value);
  return res;
}

void StatusRecorder::Flush() {
  Started();
  flushed_ = true;
  inner_.Flush();
}

Error StatusRecorder::SendFile(int fd, int64_t offset, int64_t length) {
  Started();
  Error err = inner_.SendFile(fd, offset, length);
  if (!err) bytes_ += length;
  // Independent of err, because a failed send adds nothing to bytes_.
  if (length > static_cast<int64_t>(internal::kResponseBufferSize)) flushed_ = true;
  return err;
}

bool StatusRecorder::Committed() const noexcept {
  return flushed_ || bytes_ > static_cast<int64_t>(internal::kResponseBufferSize);
}

}  // namespace velport::http
