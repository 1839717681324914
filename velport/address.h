// Listening addresses given as one text: a TCP "host:port", a Unix-domain
// socket "unix?path=...&mode=...&remove_existing=...", or a descriptor handed
// down by the service manager "sysd?name=...|idx=...&check_pid=...
// &unset_env=...&idle_timeout=...".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "velport/base/result.h"
#include "velport/net/listener.h"

namespace velport {

// The kind of an address. Prints as its name.
enum class AddressType { TCP, UnixSocket, SystemdFD, Unknown };

std::string_view AddressTypeText(AddressType t) noexcept;

// Options of a Unix-domain socket address.
struct UnixSocketConfig {
  std::string SocketPath;
  // Permission bits 0-8; bit 23 set-user-ID, bit 22 set-group-ID, bit 20
  // sticky; other bits have no effect.
  uint32_t SocketMode = 0666;
  bool RemoveExisting = true;

  // Removes what is at SocketPath (if RemoveExisting: a non-directory entry
  // or an empty directory), binds and listens, then sets the file's
  // permissions from SocketMode whatever the umask. The first close of the
  // listener removes the socket file. A path beginning with "@" is bound in
  // the abstract namespace, where there is no file: nothing is removed or
  // changed on the file system. Errors read "remove <path>: …",
  // "listen unix <path>: bind: …" or "chmod <path>: …".
  Result<net::ListenerPtr> GetListener() const;
};

// Options of a socket-activation address.
struct SysdConfig {
  std::optional<int64_t> FDIndex;
  std::optional<std::string> FDName;
  bool CheckPID = true;
  bool UnsetEnv = true;
  std::optional<std::chrono::nanoseconds> IdleTimeout;

  // Opens a listener on the inherited descriptor chosen by FDIndex (first)
  // or FDName, after checking LISTEN_PID when CheckPID; with UnsetEnv the
  // activation variables are removed on every way out, failures included.
  // The activation environment is read once per process, at the first call,
  // so a later call still finds its descriptor after the variables are gone.
  // The listener works on a duplicate and reports the socket's own address;
  // after a success the inherited descriptor is close-on-exec. The library
  // reads and changes the environment under its own lock, which threads of
  // the program do not take: make activation calls before starting threads
  // of your own that touch the environment.
  Result<net::ListenerPtr> GetListener() const;
};

// The records every parse starts from. Public and modifiable; change them
// before addresses are parsed concurrently.
extern UnixSocketConfig DefaultUnixSocketConfig;
extern SysdConfig DefaultSysdConfig;

// The option record that came with a listener: none for TCP and Unknown.
using ListenerConfig =
    std::variant<std::monostate, std::shared_ptr<UnixSocketConfig>, std::shared_ptr<SysdConfig>>;

struct ListenerResult {
  net::ListenerPtr listener;
  AddressType type = AddressType::Unknown;
  ListenerConfig config;
  Error err;
};

// Parses `addr` and opens its listener. Errors come back unchanged: with
// Unknown for a bad Unix or activation address or listener, with TCP when
// the TCP listener cannot be opened.
ListenerResult GetListener(std::string_view addr);

// Removes LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES from the environment,
// for this process and the ones it starts afterwards; absent ones are no
// error. Call it, like every activation call, before starting threads of
// your own that touch the environment.
void UnsetSystemdListenVars();

struct ParsedAddress {
  AddressType addrType = AddressType::TCP;
  std::shared_ptr<UnixSocketConfig> usc;
  std::shared_ptr<SysdConfig> sysc;
  Error err;
};

// Reads an address: its form, and for the Unix and activation forms the
// option record (with an error: the defaults plus the options applied before
// it). Never returns Unknown; unreadable texts are TCP.
ParsedAddress parseAddress(std::string_view addr);

}  // namespace velport
