/*
 * A signal held pending by the mask from BlockStopSignals is picked up by sigwait in StopOnSignal,
 * so `stop` runs as ordinary thread code, free of the limits on signal handlers.
 */
#include "signal_stop.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

namespace bench {

sigset_t BlockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

void StopOnSignal(const sigset_t& signals, std::function<void()> stop) {
  std::thread([signals, stop = std::move(stop)] {
    int sig = 0;
    sigwait(&signals, &sig);
    stop();
  }).detach();
}

void EndNow(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace bench
