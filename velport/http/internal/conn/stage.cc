#include "velport/http/internal/conn/stage.h"

#include <sys/socket.h>

#include <utility>

#include "velport/http/internal/conn/accept_pipeline.h"
#include "velport/http/internal/log/server_log.h"

namespace velport::http::internal {

Stage::Stage(std::shared_ptr<const AcceptPipeline> pipeline, size_t next, EventLoop& loop, Accepted a)
    : a_(std::move(a)),
      loop_(loop),
      pipeline_(std::move(pipeline)),
      next_(next),
      fd_(a_.transport->Fd()) {}

Stage::~Stage() = default;

void Stage::Register() { reg_.Join(&pipeline_->Srv().conns, this); }

void Stage::Start() {
  // A shutdown that began before this connection was registered never
  // reached it.
  if (pipeline_->Srv().shuttingDown.load(std::memory_order_acquire)) return Close();
  auto self = shared_from_this();
  if (a_.watched ? !loop_.Rewatch(fd_, this, self) : !loop_.Watch(fd_, this, self)) return Close();
  a_.watched = true;
  if (a_.deadline != std::chrono::steady_clock::time_point::max()) {
    timer_ = loop_.At(a_.deadline, [w = weak_from_this()] {
      if (auto s = w.lock()) {
        s->timer_ = {};
        s->Close();
      }
    });
  }
  if (!Begin()) return Close();
  Step();
}

void Stage::OnIo(uint32_t) {
  if (done_) return;
  auto keep = shared_from_this();
  Step();
}

void Stage::BeginShutdown() noexcept {
  loop_.Post([w = weak_from_this()] {
    if (auto self = w.lock()) self->Close();
  });
}

void Stage::Abort() noexcept {
  aborted_.store(true, std::memory_order_relaxed);
  ::shutdown(fd_, SHUT_RDWR);
  loop_.Post([w = weak_from_this()] {
    if (auto self = w.lock()) self->Close();
  });
}

void Stage::Pass() {
  if (done_) return;
  done_ = true;
  auto keep = shared_from_this();
  loop_.Cancel(std::exchange(timer_, {}));
  pipeline_->Run(next_, loop_, std::move(a_), true);
  reg_.Reset();
}

void Stage::Fail(std::string_view logLine) {
  if (!logLine.empty()) {
    ConnEnv& srv = pipeline_->Srv();
    PrintLimited(*srv.log, srv.handshakeLogLimit, logLine);
  }
  Close();
}

void Stage::Close() {
  if (done_) return;
  done_ = true;
  auto keep = shared_from_this();
  loop_.Cancel(std::exchange(timer_, {}));
  reg_.Reset();
  if (a_.watched) loop_.Unwatch(fd_);
  a_.transport->Close();
}

}  // namespace velport::http::internal
