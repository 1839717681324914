// H2Callbacks: what nghttp2 calls as it decodes the client's frames and
// sends the session's, each turning a frame into the session's and its
// streams' state: a request's header fields, its body, window updates,
// the stream's close, the response's DATA payload.
//
// Threads: called only from inside the session's calls into nghttp2
// (Receive and TakeOutput, and the submissions they lead to), so on the
// connection's event loop; `user` is the H2Session.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include <nghttp2/nghttp2.h>

namespace velport::http::internal {

class H2Session;
class H2Stream;

// A friend of H2Session and H2Stream: the callbacks are the session's own
// code, kept apart from it because nghttp2 calls them.
struct H2Callbacks {
  // Before a frame's payload: what nghttp2 leaves to the application.
  static int OnBeginFrame(nghttp2_session* ng, const nghttp2_frame_hd* hd, void* user);
  static int OnBeginHeaders(nghttp2_session* ng, const nghttp2_frame* frame, void* user);
  static int OnHeader(nghttp2_session* ng, const nghttp2_frame* frame, const uint8_t* namep, size_t namelen,
                      const uint8_t* valuep, size_t valuelen, uint8_t flags, void* user);
  static int OnFrameRecv(nghttp2_session* ng, const nghttp2_frame* frame, void* user);
  static int OnDataChunk(nghttp2_session* ng, uint8_t flags, int32_t id, const uint8_t* data, size_t len,
                         void* user);
  static int OnStreamClose(nghttp2_session* ng, int32_t id, uint32_t errorCode, void* user);
  static int OnFrameSend(nghttp2_session* ng, const nghttp2_frame* frame, void* user);
  // A response's data source: the DATA payload from its stream's queue.
  static ssize_t ReadData(nghttp2_session* ng, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void* user);

 private:
  static H2Session& Self(void* user) { return *static_cast<H2Session*>(user); }
  // The stream of `id`, null for none of ours. The last one looked up is
  // kept (a request's fields come one callback each): every change of a
  // stream's user data, and every stream's end, goes through Remember.
  static H2Stream* Stream(H2Session& s, nghttp2_session* ng, int32_t id);
  static void Remember(H2Session& s, int32_t id, H2Stream* st);
  // Refuses a stream for the budget (it is forgotten at once, whatever of
  // its header came), and sends a client that keeps on away.
  static int Refuse(nghttp2_session* ng, H2Session& s, int32_t id);
};

}  // namespace velport::http::internal
