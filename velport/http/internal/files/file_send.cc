/*
 * Passes a file range straight on to the response writer's SendFile.
 */
#include "velport/http/internal/files/file_send.h"

namespace velport::http::internal {

Error SendFileRange(ResponseWriter& w, int fd, int64_t offset, int64_t length) {
  return w.SendFile(fd, offset, length);
}

}  // namespace velport::http::internal
