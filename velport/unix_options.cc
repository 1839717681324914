// The options of the "unix?..." address form.
#include <fmt/format.h>

#include "velport/address_internal.h"
#include "velport/base/print.h"
#include "velport/base/values.h"

namespace velport::internal {

// Fills a UnixSocketConfig from the decoded query of a Unix socket address, stopping at the first
// repeated, unknown or unparsable option. Options not given leave their fields in `cfg` as the
// caller set them. The file system is not touched until UnixSocketConfig::GetListener runs.
Error walkUnixOptions(const QueryValues& query, std::string_view addr, UnixSocketConfig& cfg) {
  for (const auto& [key, values] : query) {
    // Checked before the name, so a repeated unknown key reads as repeated too.
    if (values.size() > 1)
      return Error::New(fmt::format("unix socket address error. Multiple {} found: {}", key, FormatList(values)));
    const std::string& value = values.front();
    if (key == "path") {
      cfg.SocketPath = value;
    } else if (key == "mode") {
      auto [mode, err] = ScanOctalMode(value);
      if (err)
        return Error::Wrap(
            fmt::format("unix socket address error. Bad mode: {}, err: {}", FormatList(values), err.Message()), err);
      // The digits are octal: `mode=660` stores 0660, which is 432 in decimal. GetListener later
      // picks out the bits that chmod receives.
      cfg.SocketMode = mode;
    } else if (key == "remove_existing") {
      auto [remove, err] = ParseBool(value);
      if (err)
        return Error::Wrap(fmt::format("unix socket address error. Bad remove_existing: {}, err: {}",
                                       FormatList(values), err.Message()),
                           err);
      cfg.RemoveExisting = remove;
    } else {
      return Error::New(
          fmt::format("unix socket address error. Bad option; key: {}, val: {}", key, FormatList(values)));
    }
  }
  // Tested only after the walk, since `path` may follow other options; `path=` with no value is
  // refused too.
  if (cfg.SocketPath.empty())
    return Error::New(fmt::format("unix socket address error. Missing path; addr: {}", addr));
  return {};
}

}  // namespace velport::internal
