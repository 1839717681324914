// The options of the "sysd?..." address form.
#include <fmt/format.h>

#include "velport/address_internal.h"
#include "velport/base/print.h"
#include "velport/base/values.h"

namespace velport::internal {
namespace {

// Turns the decoded query of an activation address into a SysdConfig, checking each option's text
// as it goes. The first refused option ends the walk and leaves fields already stored in `cfg`, so
// the config is meaningful only on success. No environment variable or descriptor is touched here;
// SysdConfig::GetListener does that later, from these fields.
constexpr std::string_view kPrefix = "systemd socket fd address error. ";

// `cause` is both quoted in the text and wrapped, so the parser's own error stays attached.
Error badValue(std::string_view option, const std::vector<std::string>& values, const Error& cause) {
  return Error::Wrap(fmt::format("{}Bad {}: {}, err: {}", kPrefix, option, FormatList(values), cause.Message()),
                     cause);
}

}  // namespace

Error walkSysdOptions(const QueryValues& query, SysdConfig& cfg) {
  for (const auto& [key, values] : query) {
    // Checked before the name, so a repeated unknown key reads as repeated too.
    // An empty list (never made by query decoding) is refused the same way.
    if (values.size() != 1)
      return Error::New(fmt::format("{}Multiple {} found: {}", kPrefix, key, FormatList(values)));
    const std::string& value = values.front();
    if (key == "name") {
      // An empty `name=` still counts as set; GetListener then looks for an empty piece in
      // LISTEN_FDNAMES.
      cfg.FDName = value;
    } else if (key == "idx") {
      auto [idx, err] = ParseInt(value);
      if (err) return badValue("idx", values, err);
      // A negative index such as -1 is not refused here; GetListener checks the range against
      // LISTEN_FDS.
      cfg.FDIndex = idx;
    } else if (key == "check_pid") {
      auto [check, err] = ParseBool(value);
      if (err) return badValue("check_pid", values, err);
      cfg.CheckPID = check;
    } else if (key == "unset_env") {
      auto [unset, err] = ParseBool(value);
      if (err) return badValue("unset_env", values, err);
      cfg.UnsetEnv = unset;
    } else if (key == "idle_timeout") {
      auto [timeout, err] = ParseDuration(value);
      if (err) return badValue("idle_timeout", values, err);
      cfg.IdleTimeout = timeout;
    } else {
      return Error::New(fmt::format("{}Bad option; key: {}, val: {}", kPrefix, key, FormatList(values)));
    }
  }
  // Equal means both or neither: `name=web&idx=0` compares true with true, `check_pid=true` alone
  // false with false.
  if (cfg.FDName.has_value() == cfg.FDIndex.has_value())
    return Error::New(fmt::format("{}Exactly only one of name and idx has to be set. name: {}, idx: {}", kPrefix,
                                  cfg.FDName ? *cfg.FDName : std::string("<nil>"),
                                  cfg.FDIndex ? std::to_string(*cfg.FDIndex) : std::string("<nil>")));
  return {};
}

}  // namespace velport::internal
