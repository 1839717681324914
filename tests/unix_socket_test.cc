// Unix-domain socket addresses: the options of the form, and the listener
// on the file system (removal, bind, permissions, removal on close).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "velport/address.h"
#include "velport/base/values.h"

namespace velport {
namespace {

namespace fs = std::filesystem;

// --- options ---

TEST(UnixOptions, AcceptedValues) {
  // The query is appended to "unix?", and the other two fields are what SocketMode and
  // RemoveExisting must hold after parsing.
  struct Case {
    std::string query;
    uint32_t mode;
    bool remove;
  };
  // The modes are compared as raw 32-bit numbers, because parsing drops no high bits; the mapping
  // to file permissions is tested further down. The scan stops at the first character that is not
  // an octal digit: "758" keeps 75, which is 7*8+5 = 61 or 075, and "0o755" keeps just the leading
  // 0. The last row shows that the order of the options does not matter.
  const std::vector<Case> cases = {
      {"path=/run/a.sock", 0666, true},
      {"path=/run/a.sock&mode=600", 0600, true},
      {"path=/run/a.sock&mode=+600", 0600, true},  // "+" is a blank, and blanks are skipped
      {"path=/run/a.sock&mode=%09%E3%80%80600", 0600, true},  // tab and U+3000 are white space too
      {"path=/run/a.sock&mode=0755x", 0755, true},
      {"path=/run/a.sock&mode=758", 075, true},
      {"path=/run/a.sock&mode=0o755", 0, true},
      {"path=/run/a.sock&mode=0x1FF", 0, true},
      {"path=/run/a.sock&mode=4755", 04755, true},
      {"path=/run/a.sock&mode=40000755", 040000755, true},
      {"path=/run/a.sock&mode=37777777777", 037777777777u, true},
      {"path=/run/a.sock&remove_existing=0", 0666, false},
      {"path=/run/a.sock&remove_existing=F", 0666, false},
      {"path=/run/a.sock&remove_existing=false", 0666, false},
      {"remove_existing=True&mode=644&path=/run/a.sock", 0644, true},
  };
  for (const auto& c : cases) {
    const std::string addr = "unix?" + c.query;
    ParsedAddress p = parseAddress(addr);
    // The checks below dereference usc, so a null record has to end the test here.
    ASSERT_TRUE(p.usc) << addr;
    EXPECT_FALSE(p.err) << addr << ": " << p.err.Message();
    EXPECT_EQ(p.addrType, AddressType::UnixSocket);
    EXPECT_EQ(p.usc->SocketPath, "/run/a.sock") << addr;
    EXPECT_EQ(p.usc->SocketMode, c.mode) << addr;
    EXPECT_EQ(p.usc->RemoveExisting, c.remove) << addr;
  }
}

// Compares whole messages, because the text is what a user sees for a mistyped address.
TEST(UnixOptions, RefusedWithTheFormsMessages) {
  // The cause text is taken from ParseBool itself, so the remove_existing row checks the wrapping
  // and leaves the exact wording to the ParseBool tests.
  const std::string boolErr = ParseBool("yes").err.Message();
  ASSERT_FALSE(boolErr.empty());
  struct Case {
    std::string addr, message;
  };
  // Keys match with case, and a repeated key is refused instead of the last one winning. Values
  // appear in their decoded form, so "%0A" shows up as a real newline, while the missing-path rows
  // quote the address as it was given, with "%75" and the fragment intact. The mode 40000000000 is
  // 4*8^10 = 2^32, one more than 32 bits can hold.
  const std::vector<Case> cases = {
      {"unix?path=/run/a.sock&mode=", "unix socket address error. Bad mode: [], err: EOF"},
      {"unix?path=/run/a.sock&mode=abc", "unix socket address error. Bad mode: [abc], err: expected integer"},
      {"unix?path=/run/a.sock&mode=-600", "unix socket address error. Bad mode: [-600], err: expected integer"},
      {"unix?path=/run/a.sock&mode=%0A600", "unix socket address error. Bad mode: [\n600], err: unexpected newline"},
      {"unix?path=/run/a.sock&mode=40000000000",
       "unix socket address error. Bad mode: [40000000000], err: unsigned integer overflow on token 40000000000"},
      {"unix?path=/run/a.sock&remove_existing=yes", "unix socket address error. Bad remove_existing: [yes], err: " + boolErr},
      {"unix?Path=/run/a.sock", "unix socket address error. Bad option; key: Path, val: [/run/a.sock]"},
      {"unix?path=/run/a.sock&foo", "unix socket address error. Bad option; key: foo, val: []"},
      {"unix?path=/run/a.sock&=x", "unix socket address error. Bad option; key: , val: [x]"},
      {"unix?path=/run/a.sock&path=/run/b.sock",
       "unix socket address error. Multiple path found: [/run/a.sock /run/b.sock]"},
      {"unix?path=/run/a.sock&mode=1&mode=2", "unix socket address error. Multiple mode found: [1 2]"},
      {"unix", "unix socket address error. Missing path; addr: unix"},
      {"unix?path=", "unix socket address error. Missing path; addr: unix?path="},
      {"unix?mode=600", "unix socket address error. Missing path; addr: unix?mode=600"},
      {"%75nix?mode=600#x", "unix socket address error. Missing path; addr: %75nix?mode=600#x"},
  };
  for (const auto& c : cases) {
    ParsedAddress p = parseAddress(c.addr);
    // The type and the record are set even for a refused address, because parseAddress fills them
    // in before it walks the options.
    EXPECT_EQ(p.addrType, AddressType::UnixSocket) << c.addr;
    EXPECT_TRUE(p.usc) << c.addr;
    EXPECT_EQ(p.err.Message(), c.message) << c.addr;
  }
}

TEST(UnixOptions, ValueErrorsWrapTheirCause) {
  // Unwrap drops the "Bad mode" frame and leaves the scanner's own error, so callers can get at
  // the cause without cutting up the text.
  Error mode = parseAddress("unix?path=/x&mode=abc").err;
  EXPECT_EQ(mode.Unwrap().Message(), "expected integer");
  Error remove = parseAddress("unix?path=/x&remove_existing=yes").err;
  EXPECT_EQ(remove.Unwrap().Message(), ParseBool("yes").err.Message());
  // Beyond 64 bits the cause is the unsigned parse's range error.
  Error huge = parseAddress("unix?path=/x&mode=7777777777777777777777").err;
  // An octal digit carries three bits, so 21 digits always fit in 64 bits and a longer run of
  // sevens does not. Only fragments are searched for, since the point is which error is wrapped
  // and that it quotes the digits.
  EXPECT_NE(huge.Message().find("value out of range"), std::string::npos) << huge.Message();
  EXPECT_NE(huge.Message().find("\"7777777777777777777777\""), std::string::npos) << huge.Message();
}

// Options are written into the record as they are met, with no rollback. Mode and path come before
// the bad remove_existing here, so both are already in place when the error is returned.
TEST(UnixOptions, ErrorKeepsTheOptionsAppliedBeforeIt) {
  ParsedAddress p = parseAddress("unix?mode=600&path=/run/a.sock&remove_existing=yes");
  ASSERT_TRUE(p.usc);
  EXPECT_TRUE(p.err);
  EXPECT_EQ(p.usc->SocketMode, 0600u);
  EXPECT_EQ(p.usc->SocketPath, "/run/a.sock");
}

// --- the listener on the file system ---

std::optional<mode_t> modeOf(const std::string& path) {
  // With lstat a symbolic link is reported as itself, which the symlink test depends on; stat
  // would describe the target. Any failure of the call, not just a missing file, gives nullopt.
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mode;
}

// A dangling symbolic link counts as existing, because modeOf does not follow links.
bool exists(const std::string& path) { return modeOf(path).has_value(); }

void writeFile(const std::string& path, const std::string& content) { std::ofstream(path) << content; }

// A file that cannot be opened reads as an empty string, so the tests compare against non-empty
// content to tell "untouched" from "gone".
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fresh directory under TMPDIR, worked in under a umask that strips the
// group and other bits the tests ask for.
class UnixSocketFs : public ::testing::Test {
 protected:
  void SetUp() override {
    // temp_directory_path() honours TMPDIR.
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/velport-unix-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs the writable buffer and the name may be
    // copied to dir_ only afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << strerror(errno);
    dir_ = tmpl;
    // The umask belongs to the whole process, so the old one is kept for TearDown. Under 077 a
    // file created with 0666 ends up as 0600.
    oldMask_ = umask(077);
  }
  // The error_code overload keeps a failed cleanup from throwing out of the fixture.
  void TearDown() override {
    umask(oldMask_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string at(const std::string& name) const { return dir_ + "/" + name; }
  // Takes the whole route of an address: parsing, options, removal, bind and permissions.
  static ListenerResult listen(const std::string& addr) { return GetListener(addr); }

  std::string dir_;
  mode_t oldMask_ = 0;
};

TEST_F(UnixSocketFs, PermissionsAreExactWhateverTheUmask) {
  struct Case {
    std::string mode;  // empty: the default
    mode_t want;
  };
  // Only bits 0 to 8 map straight to permissions; the three special bits are taken from higher
  // positions. For example 40000755 has bit 23 set, since 4*8^7 = 2^23, and gives 04755, while the
  // 4000 in 4755 is bit 11 and is dropped. 77777777 covers bits 0 to 23, so it already yields all
  // of 07777.
  const std::vector<Case> cases = {
      {"", 0666},
      {"600", 0600},
      {"+600", 0600},
      {"660", 0660},
      {"4755", 0755},           // octal 4000 is no set-user-ID bit here
      {"1777", 0777},
      {"40000755", 04755},      // bit 23: set-user-ID
      {"20000750", 02750},      // bit 22: set-group-ID
      {"4000777", 01777},       // bit 20: sticky
      {"77777777", 07777},
      {"37777777777", 07777},   // every other bit has no effect
      {"0", 0},
  };
  // With this mask bind alone would create a socket file with no permission bits, so the wanted
  // bits can come only from a later, explicit change of mode. TearDown still restores the mask
  // saved in SetUp.
  umask(0777);  // not even the owner bits survive the mask
  for (const auto& c : cases) {
    const std::string path = at("s.sock");
    // The default row leaves the option out altogether, since an empty "mode=" is an error.
    const std::string addr = "unix?path=" + path + (c.mode.empty() ? "" : "&mode=" + c.mode);
    ListenerResult r = listen(addr);
    ASSERT_FALSE(r.err) << addr << ": " << r.err.Message();
    ASSERT_TRUE(r.listener);
    auto m = modeOf(path);
    ASSERT_TRUE(m) << addr;
    EXPECT_TRUE(S_ISSOCK(*m)) << addr;
    EXPECT_EQ(*m & 07777, c.want) << addr << " gave 0" << std::oct << (*m & 07777);
    // Each row uses the same path, so the listener is closed before the next one opens.
    r.listener->Close();
  }
}

TEST_F(UnixSocketFs, ServesConnectionsOnThePath) {
  const std::string path = at("web.sock");
  ListenerResult r = listen("unix?path=" + path);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.listener->Network(), "unix");
  EXPECT_EQ(r.listener->Addr(), path);
  // A connect to a listening Unix socket completes once it is queued, so no accept is needed here.
  testing::Conn c = testing::Conn::Unix(path);
  EXPECT_TRUE(c.ok());
  r.listener->Close();
}

TEST_F(UnixSocketFs, RemovesWhatWasAtThePath) {
  // A stale socket file, a regular file and an empty directory all make way.
  const std::string stale = at("stale.sock");
  {
    ListenerResult first = listen("unix?path=" + stale);
    ASSERT_FALSE(first.err) << first.err.Message();
    // A normal Close would remove the socket file, and there would be nothing stale left to
    // replace.
    first.listener->KeepSocketFile();  // as if the process had died
    first.listener->Close();
  }
  const std::string file = at("file.sock");
  writeFile(file, "old");
  const std::string emptyDir = at("dir.sock");
  // Only an empty directory makes way; RefusedOpenings covers one with content.
  ASSERT_EQ(mkdir(emptyDir.c_str(), 0700), 0);
  for (const auto& path : {stale, file, emptyDir}) {
    ListenerResult r = listen("unix?path=" + path);
    ASSERT_FALSE(r.err) << path << ": " << r.err.Message();
    auto m = modeOf(path);
    ASSERT_TRUE(m);
    // Checking the file type proves that the old entry was replaced and not merely left in place.
    EXPECT_TRUE(S_ISSOCK(*m)) << path;
    r.listener->Close();
  }
}

TEST_F(UnixSocketFs, SymlinkIsRemovedNotItsTarget) {
  const std::string target = at("precious");
  writeFile(target, "keep me");
  const std::string link = at("link.sock");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ListenerResult r = listen("unix?path=" + link + "&mode=666");
  ASSERT_FALSE(r.err) << r.err.Message();
  // The link's own name must now be a socket. A missing entry counts as mode 0, which fails the
  // check without throwing.
  EXPECT_TRUE(S_ISSOCK(modeOf(link).value_or(0)));
  EXPECT_EQ(readFile(target), "keep me");
  // The address asks for 666, so a change of mode that followed the link would show up here as
  // 0666.
  EXPECT_EQ(modeOf(target).value_or(0) & 07777, 0600u);  // as written under the umask
  r.listener->Close();
}

TEST_F(UnixSocketFs, RefusedOpenings) {
  const std::string full = at("full");
  ASSERT_EQ(mkdir(full.c_str(), 0700), 0);
  writeFile(full + "/inside", "x");
  const std::string existing = at("existing.sock");
  writeFile(existing, "data");
  const std::string missing = at("no/such/dir.sock");
  struct Case {
    std::string addr, message;
  };
  // The prefix tells which step refused: "remove" for the clearing of the path, "bind" for the
  // socket. The missing directory gives the same bind error with and without removal, because
  // having nothing to remove is not an error.
  const std::vector<Case> cases = {
      {"unix?path=" + full, "remove " + full + ": directory not empty"},
      {"unix?path=" + existing + "&remove_existing=false", "listen unix " + existing + ": bind: address already in use"},
      {"unix?path=" + missing, "listen unix " + missing + ": bind: no such file or directory"},
      {"unix?path=" + missing + "&remove_existing=false", "listen unix " + missing + ": bind: no such file or directory"},
  };
  for (const auto& c : cases) {
    ListenerResult r = listen(c.addr);
    EXPECT_FALSE(r.listener) << c.addr;
    // GetListener sets the type of a Unix listener only after the opening has succeeded.
    EXPECT_EQ(r.type, AddressType::Unknown) << c.addr;
    EXPECT_EQ(r.err.Message(), c.message) << c.addr;
  }
  // Nothing was touched by the refusals.
  EXPECT_EQ(readFile(full + "/inside"), "x");
  EXPECT_EQ(readFile(existing), "data");
  // The removal error is a file-operation error that still knows its cause.
  ListenerResult r = listen("unix?path=" + full);
  EXPECT_TRUE(r.err.IsErrno(ENOTEMPTY));
}

TEST_F(UnixSocketFs, ZeroByteInThePathTouchesNoOtherFile) {
  // "%00" cuts the path short for the system, which would then act on
  // "<dir>/victim" instead.
  const std::string victim = at("victim");
  writeFile(victim, "data");
  ListenerResult r = listen("unix?path=" + victim + "%00.sock");
  EXPECT_FALSE(r.listener);
  EXPECT_TRUE(r.err.IsErrno(EINVAL)) << r.err.Message();
  // Searching backwards from position 0 is a starts-with test. The prefix shows that the removal
  // step refused the path, so neither removal nor bind acted on the shortened name.
  EXPECT_EQ(r.err.Message().rfind("remove " + victim, 0), 0u) << r.err.Message();
  EXPECT_EQ(readFile(victim), "data");
}

TEST_F(UnixSocketFs, CloseRemovesTheFileOnce) {
  const std::string path = at("once.sock");
  ListenerResult r = listen("unix?path=" + path);
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_TRUE(exists(path));
  // Close returns an error value, so false means that it succeeded.
  EXPECT_FALSE(r.listener->Close());
  EXPECT_FALSE(exists(path));
  // Whatever appears at the path afterwards is someone else's.
  writeFile(path, "new owner");
  // The second Close must report an error and must not remove by name again, or it would delete
  // the file just written.
  EXPECT_TRUE(r.listener->Close());
  EXPECT_EQ(readFile(path), "new owner");
}

TEST_F(UnixSocketFs, RelativePathIsTakenAgainstTheWorkingDirectory) {
  const fs::path old = fs::current_path();
  // The working directory is shared by the whole process, so it is put back at the end, before
  // TearDown deletes dir_.
  fs::current_path(dir_);
  ListenerResult r = listen("unix?path=rel.sock&mode=640");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(modeOf(at("rel.sock")).value_or(0) & 07777, 0640u);
  // Closed while the working directory is still dir_, because a relative name is resolved anew at
  // each system call.
  r.listener->Close();
  EXPECT_FALSE(exists(at("rel.sock")));
  fs::current_path(old);
}

TEST_F(UnixSocketFs, AbstractPathLeavesTheFileSystemAlone) {
  const fs::path old = fs::current_path();
  fs::current_path(dir_);
  // A leading "@" selects the Linux abstract namespace, where a socket has a name but no file. The
  // process id keeps parallel runs from colliding.
  const std::string name = "@velport-test-" + std::to_string(getpid());
  // A file that merely carries the literal name stays as it is.
  writeFile(name, "unrelated");
  // The decoy was written as 0600 under the umask, the very mode requested below. Setting it to
  // 0640 makes a stray change of mode visible.
  ASSERT_EQ(chmod(name.c_str(), 0640), 0);

  ListenerResult r = listen("unix?path=" + name + "&mode=600");
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_TRUE(r.listener);
  EXPECT_EQ(r.type, AddressType::UnixSocket);
  EXPECT_EQ(r.listener->Addr(), name);
  testing::Conn c = testing::Conn::Unix(name);
  EXPECT_TRUE(c.ok());
  EXPECT_EQ(readFile(name), "unrelated");
  EXPECT_EQ(modeOf(name).value_or(0) & 07777, 0640u);
  r.listener->Close();
  EXPECT_EQ(readFile(name), "unrelated");
  // Without the decoy there is no file anywhere to act on, and it still serves.
  ASSERT_EQ(unlink(name.c_str()), 0);
  // The name can be bound again at once, because an abstract name disappears with its socket.
  r = listen("unix?path=" + name);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(fs::is_empty(dir_));
  r.listener->Close();
  EXPECT_TRUE(fs::is_empty(dir_));
  fs::current_path(old);
}

TEST_F(UnixSocketFs, PathLengthLimits) {
  const fs::path old = fs::current_path();
  // The names are relative so that their full length is under the test's control; the temporary
  // directory would otherwise use up part of the limit.
  fs::current_path(dir_);
  struct Case {
    std::string path;
    bool ok;
  };
  // Abstract names are shared by the whole machine: make them this run's own.
  const auto named = [](std::string start, size_t size) {
    // The process id is part of the length, and the padding fills up to exactly the size asked
    // for. The prefix with the id must not be longer than that size, or the unsigned subtraction
    // wraps.
    start += std::to_string(getpid());
    return start + std::string(size - start.size(), 'x');
  };
  // Linux gives a socket address 108 bytes of path. A file name needs one of them for the
  // terminating zero, so 107 is its limit, while an abstract name may use all 108, with "@"
  // standing for the leading zero byte.
  const std::vector<Case> cases = {
      {named("a", 107), true},
      {named("b", 108), false},
      {named("@c", 108), true},
      {named("@d", 109), false},
  };
  for (const auto& c : cases) {
    UnixSocketConfig cfg;
    cfg.SocketPath = c.path;
    auto [ln, err] = cfg.GetListener();
    if (c.ok) {
      EXPECT_FALSE(err) << c.path.size() << ": " << err.Message();
      // Closing removes the socket file, which the check for an empty directory at the end relies
      // on.
      if (ln) ln->Close();
    } else {
      EXPECT_FALSE(ln);
      EXPECT_EQ(err.Message(), "listen unix " + c.path + ": bind: invalid argument");
    }
  }
  EXPECT_TRUE(fs::is_empty(dir_));
  fs::current_path(old);
}

// parseAddress refuses an empty path, so only a record filled in by hand gets this far. The chmod
// prefix shows that removal and bind raised no error before it.
TEST_F(UnixSocketFs, HandFilledRecordWithoutPathFailsAtChmod) {
  UnixSocketConfig cfg;
  auto [ln, err] = cfg.GetListener();
  EXPECT_FALSE(ln);
  EXPECT_EQ(err.Message(), "chmod : no such file or directory");
  EXPECT_TRUE(IsNotExist(err));
}

TEST_F(UnixSocketFs, GetListenerLeavesTheRecordAlone) {
  // Bit 23 asks for set-user-ID, so the file gets 04700 while the record must keep 040000700.
  // Removal is off, which works because nothing is at the path yet.
  UnixSocketConfig cfg{at("r.sock"), 040000700, false};
  const UnixSocketConfig before = cfg;
  auto [ln, err] = cfg.GetListener();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(modeOf(cfg.SocketPath).value_or(0) & 07777, 04700u);
  ln->Close();
  EXPECT_EQ(cfg.SocketPath, before.SocketPath);
  EXPECT_EQ(cfg.SocketMode, before.SocketMode);
  EXPECT_EQ(cfg.RemoveExisting, before.RemoveExisting);
}

}  // namespace
}  // namespace velport
