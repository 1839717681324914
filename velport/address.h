// Listening addresses given as one text: a TCP "host:port", a Unix-domain
// socket "unix?path=...&mode=...&remove_existing=...", or a descriptor handed
// down by the service manager "sysd?name=...|idx=...&check_pid=...
// &unset_env=...&idle_timeout=...".
//
// Threads: parsing and opening may run on any thread, concurrently, as long
// as nothing changes DefaultUnixSocketConfig or DefaultSysdConfig meanwhile.
// The activation calls (SysdConfig::GetListener, a "sysd" GetListener,
// UnsetSystemdListenVars) read and change the process environment under the
// library's own lock; threads of the program that touch the environment do
// not take it, so make those calls before starting such threads.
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

// "TCP", "UnixSocket", "SystemdFD" or "Unknown" (also for values outside the
// enumeration).
std::string_view AddressTypeText(AddressType t) noexcept;

// Options of a Unix-domain socket address. A plain record: guard it yourself
// if threads share one while it changes.
struct UnixSocketConfig {
  // The file to bind; "@name" for the abstract namespace. Required.
  std::string SocketPath;
  // Permission bits 0-8; bit 23 set-user-ID, bit 22 set-group-ID, bit 20
  // sticky; other bits have no effect.
  uint32_t SocketMode = 0666;
  // Clear the path before binding, so a stale socket file is no obstacle.
  bool RemoveExisting = true;

  // Removes what is at SocketPath (if RemoveExisting: a non-directory entry
  // or an empty directory), binds and listens, then sets the file's
  // permissions from SocketMode whatever the umask. The first close of the
  // listener removes the socket file. A path beginning with "@" is bound in
  // the abstract namespace, where there is no file: nothing is removed or
  // changed on the file system. Errors read "remove <path>: …" (a missing
  // entry is no error), "listen unix <path>: <socket|bind|listen>: …" or
  // "chmod <path>: …" (the listener is then closed and its file removed);
  // an empty path fails as "chmod : no such file or directory". Each keeps
  // the system error number. No listener on failure.
  Result<net::ListenerPtr> GetListener() const;
};

// Options of a socket-activation address. A plain record, like
// UnixSocketConfig.
struct SysdConfig {
  // The descriptor's position among the inherited ones (0 is descriptor 3).
  std::optional<int64_t> FDIndex;
  // The descriptor's name in LISTEN_FDNAMES (a unit's FileDescriptorName=).
  std::optional<std::string> FDName;
  // Refuse the descriptors unless LISTEN_PID is this process.
  bool CheckPID = true;
  // Remove the activation variables, so that child processes do not take
  // the descriptors for their own.
  bool UnsetEnv = true;
  // When set, Serve shuts the server down once no request has started for
  // longer than this.
  std::optional<std::chrono::nanoseconds> IdleTimeout;

  // Opens a listener on the inherited descriptor chosen by FDIndex (first)
  // or FDName, after checking LISTEN_PID when CheckPID; with UnsetEnv the
  // activation variables are removed on every way out, failures included.
  // The activation environment is read once per process, at the first call,
  // so a later call still finds its descriptor after the variables are gone.
  // The listener works on a duplicate and reports the socket's own address;
  // after a success the inherited descriptor is close-on-exec. No listener
  // on failure; the errors read `invalid LISTEN_PID, err: …` (also when
  // unset, whatever CheckPID), `invalid LISTEN_FDS, err: …`, `unexpected
  // PID, current:<pid>, LISTEN_PID: <pid>`, `invalid fd index, expected
  // between 0 and <LISTEN_FDS>, got: <idx>`, `fdName not found: "web",
  // LISTEN_FDNAMES:"a:b"`, `neither FDIndex nor FDName set`, or those of
  // net::FileListener. A name's position in LISTEN_FDNAMES alone picks its
  // descriptor, whatever LISTEN_FDS says. Mind the environment rule at the
  // top of this file.
  Result<net::ListenerPtr> GetListener() const;
};

// The records every parse starts from. Public and modifiable; change them
// before addresses are parsed concurrently.
extern UnixSocketConfig DefaultUnixSocketConfig;
extern SysdConfig DefaultSysdConfig;

// The option record that came with a listener: none for TCP and Unknown.
using ListenerConfig =
    std::variant<std::monostate, std::shared_ptr<UnixSocketConfig>, std::shared_ptr<SysdConfig>>;

// What GetListener returns, for `auto [ln, type, cfg, err] = ...`. On
// success the listener, its form and (Unix, activation) the option record
// it was opened with; on failure no listener and no record.
struct ListenerResult {
  net::ListenerPtr listener;
  AddressType type = AddressType::Unknown;
  ListenerConfig config;
  Error err;
};

// Parses `addr` and opens its listener; a TCP address that is empty means
// ":http" (port 80 on every interface). Errors come back unchanged (from
// parseAddress, the config's GetListener or net::ListenTCP): with Unknown
// for a bad Unix or activation address or listener, with TCP when the TCP
// listener cannot be opened.
ListenerResult GetListener(std::string_view addr);

// Removes LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES from the environment,
// for this process and the ones it starts afterwards; absent ones are no
// error. Call it, like every activation call, before starting threads of
// your own that touch the environment.
void UnsetSystemdListenVars();

// What parseAddress returns: the form, and for the Unix (`usc`) and
// activation (`sysc`) forms the option record; the other stays null.
struct ParsedAddress {
  AddressType addrType = AddressType::TCP;
  std::shared_ptr<UnixSocketConfig> usc;
  std::shared_ptr<SysdConfig> sysc;
  Error err;
};

// Reads an address: its form, and for the Unix and activation forms the
// option record (with an error: the defaults plus the options applied before
// it). Never returns Unknown; unreadable texts are TCP, and TCP texts are
// not checked here (opening the listener does that). Errors begin "unix
// socket address error. " or "systemd socket fd address error. "; a value
// that does not parse is wrapped, so its cause stays reachable. Opens
// nothing and reads no environment.
ParsedAddress parseAddress(std::string_view addr);

}  // namespace velport
