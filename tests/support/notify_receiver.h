// The service manager's end of NOTIFY_SOCKET for end-to-end tests: a
// datagram socket bound to a path in a fresh directory, with waits for the
// notifications a service sends.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velport::testing {

class NotifyReceiver {
 public:
  NotifyReceiver();
  ~NotifyReceiver();  // removes the socket and its directory
  NotifyReceiver(const NotifyReceiver&) = delete;
  NotifyReceiver& operator=(const NotifyReceiver&) = delete;

  bool ok() const { return fd_ >= 0; }
  // The path to give the service as NOTIFY_SOCKET.
  const std::string& Path() const { return path_; }
  // The directory the socket is in, free for the test's other files.
  const std::string& Dir() const { return dir_; }

  // The next datagram, or nullopt if none comes within `timeout`.
  std::optional<std::string> Next(std::chrono::milliseconds timeout);
  // Datagrams until one equals `state` (true) or `timeout` passes; all
  // of them, that one included, are appended to `seen`.
  bool Await(const std::string& state, std::chrono::milliseconds timeout, std::vector<std::string>* seen);

 private:
  int fd_ = -1;
  std::string dir_;
  std::string path_;
};

}  // namespace velport::testing
