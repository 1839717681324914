// The address kinds, the default option records, and the choice of listener.
#include "velport/address.h"

#include "velport/address_internal.h"

namespace velport {

// Both records can be changed at run time. Each parse copies them, so a change affects later
// addresses and not records already handed out.
UnixSocketConfig DefaultUnixSocketConfig{};
SysdConfig DefaultSysdConfig{};

std::string_view AddressTypeText(AddressType t) noexcept {
  switch (t) {
    case AddressType::TCP:
      return "TCP";
    case AddressType::UnixSocket:
      return "UnixSocket";
    case AddressType::SystemdFD:
      return "SystemdFD";
    case AddressType::Unknown:
      break;
  }
  return "Unknown";
}

ParsedAddress parseAddress(std::string_view addr) {
  ParsedAddress out;
  const internal::ReadAddressResult read = internal::readAddress(addr);
  // An unreadable address, like an unknown word, leaves both records null and no error, which
  // GetListener takes as a TCP address.
  if (!read.readable) return out;
  if (read.pathWord == "unix") {
    out.addrType = AddressType::UnixSocket;
    out.usc = std::make_shared<UnixSocketConfig>(DefaultUnixSocketConfig);
    // The address goes along because the missing-path message quotes it.
    out.err = internal::walkUnixOptions(internal::decodeQuery(read.rawQuery), addr, *out.usc);
  } else if (read.pathWord == "sysd") {
    out.addrType = AddressType::SystemdFD;
    out.sysc = std::make_shared<SysdConfig>(DefaultSysdConfig);
    out.err = internal::walkSysdOptions(internal::decodeQuery(read.rawQuery), *out.sysc);
  }
  return out;
}

ListenerResult GetListener(std::string_view addr) {
  ListenerResult out;
  ParsedAddress parsed = parseAddress(addr);
  // Must come before the look at usc and sysc, since a refused address carries a record too.
  if (parsed.err) {
    out.err = std::move(parsed.err);
    return out;
  }
  if (parsed.usc) {
    auto [ln, err] = parsed.usc->GetListener();
    if (err) {
      out.err = std::move(err);
      return out;
    }
    out.listener = std::move(ln);
    out.type = AddressType::UnixSocket;
    out.config = std::move(parsed.usc);
    return out;
  }
  if (parsed.sysc) {
    auto [ln, err] = parsed.sysc->GetListener();
    if (err) {
      out.err = std::move(err);
      return out;
    }
    out.listener = std::move(ln);
    out.type = AddressType::SystemdFD;
    out.config = std::move(parsed.sysc);
    return out;
  }
  // An empty address means the "http" port on all interfaces. The type is TCP even when listening
  // fails, while the branches above set theirs only on success.
  auto [ln, err] = net::ListenTCP(addr.empty() ? std::string_view(":http") : addr);
  out.listener = std::move(ln);
  out.type = AddressType::TCP;
  out.err = std::move(err);
  return out;
}

}  // namespace velport
