// The "sysd?..." address form: which texts give which SysdConfig, and the
// exact messages of the refused ones.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "velport/address.h"
#include "velport/base/values.h"

namespace velport {
namespace {

using namespace std::chrono_literals;

// Feeds address texts to parseAddress and compares the returned SysdConfig, or the refusal
// message, with a table row. Accepted rows state only what differs from the usual defaults, which
// their constructor fills in. Refused rows take the wrapped cause from the same base parsers, so
// the tables do not repeat the wording of those parsers. One test sends a refused text through
// GetListener to see what its caller gets. The last test changes DefaultSysdConfig, which the
// whole process shares, and has to put it back before it can return.
const std::string kPre = "systemd socket fd address error. ";

struct Accepted {
  // A row that does not mention check_pid, unset_env or idle_timeout expects true, true and no
  // timeout, so new values in DefaultSysdConfig would break those rows. An empty optional means
  // the key was not given, which differs from an index of 0 or a name of "".
  Accepted(std::string a, std::optional<int64_t> i, std::optional<std::string> n, bool cp = true, bool ue = true,
           std::optional<std::chrono::nanoseconds> it = std::nullopt)
      : addr(std::move(a)), idx(i), name(std::move(n)), checkPid(cp), unsetEnv(ue), idle(it) {}
  std::string addr;
  std::optional<int64_t> idx;
  std::optional<std::string> name;
  bool checkPid;
  bool unsetEnv;
  std::optional<std::chrono::nanoseconds> idle;
};

TEST(SysdOptions, AcceptedAddressesFillTheRecord) {
  // Decoding comes before matching: "a%3Ab+c" becomes "a:b c", because %3A is a colon and "+" a
  // blank, and "%73ysd" is read as "sysd". The fragment after "#" is dropped, and the empty pairs
  // that "&&" leaves count as no option at all.
  const Accepted cases[] = {
      {"sysd?name=web", {}, "web"},
      {"sysd?idx=0", 0, {}},
      {"sysd?idx=-1", -1, {}},  // the range is the listener's business
      {"sysd?idx=007", 7, {}},
      {"sysd?name=", {}, ""},  // an empty name is a set name
      {"sysd?name", {}, ""},
      {"sysd?name=a%3Ab+c", {}, "a:b c"},
      {"sysd?name=web&unset_env=false&check_pid=false", {}, "web", false, false},
      {"sysd?idx=0&check_pid=0", 0, {}, false},
      {"sysd?idx=0&check_pid=F", 0, {}, false},
      {"sysd?idx=0&check_pid=False", 0, {}, false},
      {"sysd?idx=0&check_pid=TRUE&unset_env=t", 0, {}, true, true},
      {"sysd?idx=0&unset_env=0", 0, {}, true, false},
      {"sysd?idx=0&idle_timeout=0", 0, {}, true, true, 0ns},
      {"sysd?idx=0&idle_timeout=1h30m", 0, {}, true, true, 90min},
      {"sysd?idx=0&idle_timeout=-5s", 0, {}, true, true, -5s},
      {"sysd?idx=0&idle_timeout=.5s", 0, {}, true, true, 500ms},
      // the order of the keys changes nothing
      {"sysd?check_pid=false&idle_timeout=30s&idx=2", 2, {}, false, true, 30s},
      {"sysd?idx=2&idle_timeout=30s&check_pid=false", 2, {}, false, true, 30s},
      {"sysd?name=web#frag", {}, "web"},
      {"%73ysd?name=web", {}, "web"},
      {"sysd?name=web&&", {}, "web"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto p = parseAddress(c.addr);
    ASSERT_FALSE(p.err) << p.err.Message();
    EXPECT_EQ(p.addrType, AddressType::SystemdFD);
    EXPECT_EQ(p.usc, nullptr);
    // The checks below dereference the record, so a null one has to end the test here.
    ASSERT_NE(p.sysc, nullptr);
    EXPECT_EQ(p.sysc->FDIndex, c.idx);
    EXPECT_EQ(p.sysc->FDName, c.name);
    EXPECT_EQ(p.sysc->CheckPID, c.checkPid);
    EXPECT_EQ(p.sysc->UnsetEnv, c.unsetEnv);
    EXPECT_EQ(p.sysc->IdleTimeout, c.idle);
  }
}

// The message leaves out kPre, which the loop adds. Where the refusal wraps a parser's error it
// stops after "err: ", and the text of cause follows.
struct Refused {
  std::string addr;
  std::string message;
  Error cause;  // the parser's error that the message wraps, if any
};

TEST(SysdOptions, RefusedAddressesGiveTheirMessage) {
  // These take the value as it is after decoding, which is why the row for "idx=+2" passes " 2"
  // and not "+2".
  const auto intErr = [](std::string_view v) { return ParseInt(v).err; };
  const auto boolErr = [](std::string_view v) { return ParseBool(v).err; };
  const auto durErr = [](std::string_view v) { return ParseDuration(v).err; };
  const Refused cases[] = {
      {"sysd", "Exactly only one of name and idx has to be set. name: <nil>, idx: <nil>", {}},
      {"sysd?", "Exactly only one of name and idx has to be set. name: <nil>, idx: <nil>", {}},
      {"sysd?check_pid=false", "Exactly only one of name and idx has to be set. name: <nil>, idx: <nil>", {}},
      {"sysd?name=web&idx=0", "Exactly only one of name and idx has to be set. name: web, idx: 0", {}},
      {"sysd?name=&idx=-3", "Exactly only one of name and idx has to be set. name: , idx: -3", {}},
      {"sysd?idx=0&idx=1", "Multiple idx found: [0 1]", {}},
      {"sysd?name=web&name=web", "Multiple name found: [web web]", {}},
      {"sysd?idx=0&foo=1&foo=2", "Multiple foo found: [1 2]", {}},  // repeated before unknown
      {"sysd?idx=0&foo=bar", "Bad option; key: foo, val: [bar]", {}},
      {"sysd?idx=0&foo", "Bad option; key: foo, val: []", {}},
      {"sysd?Name=web", "Bad option; key: Name, val: [web]", {}},
      {"sysd?IDX=0", "Bad option; key: IDX, val: [0]", {}},
      {"sysd?idx=0&check-pid=0", "Bad option; key: check-pid, val: [0]", {}},
      {"sysd?idx=abc", "Bad idx: [abc], err: ", intErr("abc")},
      {"sysd?idx=", "Bad idx: [], err: ", intErr("")},
      {"sysd?idx=+2", "Bad idx: [ 2], err: ", intErr(" 2")},  // "+" decodes to a blank
      {"sysd?idx=99999999999999999999", "Bad idx: [99999999999999999999], err: ", intErr("99999999999999999999")},
      {"sysd?idx=0&check_pid=yes", "Bad check_pid: [yes], err: ", boolErr("yes")},
      {"sysd?idx=0&unset_env=", "Bad unset_env: [], err: ", boolErr("")},
      {"sysd?idx=0&idle_timeout=5", "Bad idle_timeout: [5], err: ", durErr("5")},
      {"sysd?idx=0&idle_timeout=5x", "Bad idle_timeout: [5x], err: ", durErr("5x")},
      // a key fault wins over the name/idx rule, which runs after the walk
      {"sysd?check_pid=yes", "Bad check_pid: [yes], err: ", boolErr("yes")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto p = parseAddress(c.addr);
    ASSERT_TRUE(p.err);
    // The type is reported even though the options are refused, because the text was recognised as
    // a sysd address.
    EXPECT_EQ(p.addrType, AddressType::SystemdFD);
    // For "sysd?idx=abc" the expected text is kPre, then "Bad idx: [abc], err: ", then what
    // ParseInt says about "abc".
    EXPECT_EQ(p.err.Message(), kPre + c.message + (c.cause ? c.cause.Message() : ""));
    // Rows without a cause compare with the message of an empty Error, so they also check that no
    // parser error is wrapped.
    EXPECT_EQ(p.err.Unwrap().Message(), c.cause.Message());
  }
}

// The same text given to parseAddress still reports SystemdFD. GetListener reports Unknown and
// leaves the config variant at monostate, so its caller gets nothing to use but the error.
TEST(SysdOptions, GetListenerRefusesAnOptionErrorWithUnknownAndNoRecord) {
  auto r = GetListener("sysd?idx=0&foo=bar");
  EXPECT_EQ(r.type, AddressType::Unknown);
  EXPECT_EQ(r.listener, nullptr);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(r.config));
  EXPECT_EQ(r.err.Message(), kPre + "Bad option; key: foo, val: [bar]");
}

TEST(SysdOptions, EveryParseStartsFromTheCurrentDefaults) {
  const SysdConfig saved = DefaultSysdConfig;
  DefaultSysdConfig.CheckPID = false;
  DefaultSysdConfig.IdleTimeout = 10s;
  auto changed = parseAddress("sysd?idx=0");
  DefaultSysdConfig.FDName = "web";  // now every idx address has both
  auto both = parseAddress("sysd?idx=1");
  // Restored before the first assertion, since a failing ASSERT returns at once and would leave
  // the changed defaults to the tests that run later.
  DefaultSysdConfig = saved;
  auto restored = parseAddress("sysd?idx=0");

  ASSERT_FALSE(changed.err);
  EXPECT_FALSE(changed.sysc->CheckPID);
  EXPECT_EQ(changed.sysc->IdleTimeout, 10s);
  EXPECT_EQ(both.err.Message(), kPre + "Exactly only one of name and idx has to be set. name: web, idx: 1");
  ASSERT_FALSE(restored.err);
  EXPECT_TRUE(restored.sysc->CheckPID);
  EXPECT_EQ(restored.sysc->IdleTimeout, std::nullopt);
  EXPECT_NE(changed.sysc, restored.sysc);  // a fresh record per parse
}

}  // namespace
}  // namespace velport
