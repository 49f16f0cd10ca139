// The service's files: nothing planted in or at its data directory is
// written through, and a directory another account prepared is never used
// as it is. Real files in a temporary folder.
#include "data_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <regex>
#include <sstream>

#include "paths_log.h"
#include "route_record.h"

#ifdef _WIN32
#include <windows.h>
// windows.h first
#include <aclapi.h>
#include <sddl.h>

#include "paths_windows.h"
#include "subprocess.h"
#else
#include <sys/stat.h>
#include <unistd.h>

#include "firewall.h"
#include "support/fakes.h"
#include "support/free_port.h"
#include "tunnel.h"
#endif

namespace orvusvc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Binary mode keeps line endings as they are on disk. A file that cannot be opened reads as an
// empty string, so a comparison with expected contents fails instead of throwing.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The unnamed stream is closed at the end of the statement, so the text is in the file before the
// caller's next step. It opens by name and follows links, which is why the tests use it only to
// prepare files and never as the write under test.
void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class TempFolder {
 public:
  TempFolder() {
    static int counter = 0;
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    // The counter keeps two folders of one process apart even when both are made within the same
    // clock tick.
    m_path = fs::temp_directory_path() /
             ("orvusvc-files-" + std::to_string(stamp) + "-" + std::to_string(++counter));
    fs::create_directories(m_path);
  }
  // Cleanup uses the error_code overloads because an exception must not leave a destructor. Owner
  // access is added first so that a folder whose mode was narrowed can still be emptied, and
  // remove_all deletes links themselves without touching what they point at.
  ~TempFolder() {
    std::error_code ec;
    fs::permissions(m_path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(m_path, ec);
  }
  const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
};

// Names in `dir` other than `keep`: a temporary file left behind shows here.
std::vector<std::string> strayNames(const fs::path& dir, const std::vector<std::string>& keep) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (std::find(keep.begin(), keep.end(), name) == keep.end()) out.push_back(name);
  }
  return out;
}

TEST(ReplaceFile, WritesWholeAndLeavesNoTemporaryFile) {
  TempFolder dir;
  const fs::path target = dir.path() / "xray-config.json";
  ASSERT_FALSE(replaceFile(target.string(), "first, and longer than the second"));
  // The second text is shorter on purpose: writing over the first in place without truncating
  // would leave its tail behind "second". As elsewhere here, a returned error is truthy, so
  // ASSERT_FALSE means the write succeeded.
  ASSERT_FALSE(replaceFile(target.string(), "second"));
  EXPECT_EQ(readFile(target), "second");
  EXPECT_EQ(strayNames(dir.path(), {"xray-config.json"}), std::vector<std::string>{});
}

TEST(ReplaceFile, FailureKeepsTheOldContentsAndLeavesNoTemporaryFile) {
  TempFolder dir;
  // A directory at the name cannot be replaced by a file.
  fs::create_directories(dir.path() / "server-route.json" / "inside");
  auto err = replaceFile((dir.path() / "server-route.json").string(), "{}\n");
  ASSERT_TRUE(err);
  EXPECT_NE(err->message().find("server-route.json"), std::string::npos) << err->message();
  EXPECT_TRUE(fs::is_directory(dir.path() / "server-route.json" / "inside"));
  EXPECT_EQ(strayNames(dir.path(), {"server-route.json"}), std::vector<std::string>{});
  // A folder that does not exist: nothing is made.
  EXPECT_TRUE(replaceFile((dir.path() / "gone" / "x").string(), "x"));
  // The missing parent must stay missing: replaceFile reports the error and does not create
  // folders on the way.
  EXPECT_FALSE(fs::exists(dir.path() / "gone"));
}

#ifndef _WIN32

// What another account could have left at a file's name before the service
// writes it: a link to a file of root's, a dangling link to where a new file
// would do harm, a hard link to a file of root's.
enum class Plant { symlink, danglingSymlink, hardLink };

struct Planted {
  Plant kind;
  const char* name;
};

// The dangling link points at the victim's name plus ".new", which does not exist, so an open that
// creates files through the link would bring it into being. A hard link needs the victim to exist
// on the same file system, which is why both live under one temporary root.
void plant(const Planted& p, const fs::path& at, const fs::path& victim) {
  switch (p.kind) {
    case Plant::symlink:
      fs::create_symlink(victim, at);
      break;
    case Plant::danglingSymlink:
      fs::create_symlink(victim.string() + ".new", at);
      break;
    case Plant::hardLink:
      fs::create_hard_link(victim, at);
      break;
  }
}

const Planted kPlants[] = {
    {Plant::symlink, "symlink"},
    {Plant::danglingSymlink, "dangling symlink"},
    {Plant::hardLink, "hard link"},
};

// Every file the service writes in its data directory, through the code that
// writes it.
struct Site {
  const char* file;
  std::function<void(const fs::path& dataDir)> write;
};

// Each entry calls the service's own writer, so a new file in the data directory needs a new entry
// here to be covered. The three replacing writers must succeed despite the planted link, hence
// their EXPECT_FALSE. The log entry checks nothing itself, and the caller judges it by the state
// of the victim.
std::vector<Site> writeSites() {
  return {
      {"xray-config.json",
       [](const fs::path& d) {
         EXPECT_FALSE(replaceFile((d / "xray-config.json").string(), "{\"log\":{}}"));
       }},
      {"server-route.json",
       [](const fs::path& d) {
         EXPECT_FALSE(writeRouteRecord(d.string(), {"203.0.113.9", "192.0.2.1"}));
       }},
      {"firewall.nft",
       [](const fs::path& d) {
         fakes::RecordingRunner runner;
         auto firewall = makeLinuxFirewall(runner, d.string());
         BlockPolicy policy;
         policy.killSwitch = true;
         EXPECT_FALSE(firewall->engage(policy));
       }},
      {"service.log",
       [](const fs::path& d) {
         // logf takes no path, so the directory reaches it through the environment. The variable
         // is removed right after the call so that later cases do not inherit a folder that has
         // been deleted.
         setenv("ORVU_DATA_DIR", d.c_str(), 1);
         logf("[svc] a line");
         unsetenv("ORVU_DATA_DIR");
       }},
  };
}

TEST(DataFiles, APlantedLinkIsNeverWrittenThrough) {
  for (const Site& site : writeSites()) {
    for (const Planted& p : kPlants) {
      SCOPED_TRACE(std::string(site.file) + " as a " + p.name);
      // Each pairing of a file with a kind of link gets a fresh root, so what one write leaves
      // cannot hide or cause a failure in the next.
      TempFolder root;
      const fs::path data = root.path() / "data";
      fs::create_directories(data);
      const fs::path victim = root.path() / "root-only";
      writeFile(victim, "root's own\n");
      // The mode is pinned to 0600 so that a chmod reaching the victim through the link shows up
      // below, even when its contents are untouched.
      fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
      plant(p, data / site.file, victim);

      site.write(data);

      EXPECT_EQ(readFile(victim), "root's own\n");
      EXPECT_FALSE(fs::exists(victim.string() + ".new"));
      EXPECT_EQ(fs::status(victim).permissions(), fs::perms::owner_read | fs::perms::owner_write);
      // A file the service replaces is now its own; the log refuses instead.
      const fs::path at = data / site.file;
      if (std::string(site.file) != "service.log") {
        EXPECT_FALSE(fs::is_symlink(at));
        // A link count of 1 shows the name now leads to a new file. Had the writer truncated and
        // reused the hard-linked one, the victim would still share it and the count would be 2.
        EXPECT_EQ(fs::hard_link_count(at), 1u);
        struct stat st {};
        // lstat describes the name itself. With stat, a remaining symbolic link would report the
        // mode and owner of its target.
        ASSERT_EQ(lstat(at.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_uid, geteuid());
      }
    }
  }
}

// Holds whatever it is given; the marker is written once a kill switch holds.
class HoldingFirewall : public Firewall {
 public:
  std::optional<Error> engage(const BlockPolicy&) override {
    m_held = true;
    return std::nullopt;
  }
  std::optional<Error> lift() override {
    m_held = false;
    return std::nullopt;
  }
  FilterState state() override { return {m_held ? FilterState::On : FilterState::Off, {}}; }

 private:
  // Atomic, so state() may be read on a different thread from the one that engages or lifts.
  std::atomic<bool> m_held{false};
};

// The tunnel's own two files, the core's configuration and the kill switch's
// marker, written by a connect whose core then exits at once.
TEST(DataFiles, TheTunnelsConfigAndMarkerReplaceAPlantedLink) {
  TempFolder root;
  const fs::path data = root.path() / "data", bin = root.path() / "bin";
  fs::create_directories(data);
  fs::create_directories(bin);
  // Both programs are shell scripts that exit with 3 at once, so the connect has to fail. The
  // files checked below must therefore have been written before that failure was reported.
  for (const std::string& name : {xrayProgramName(), tun2socksProgramName()}) {
    writeFile(bin / name, "#!/bin/sh\nexit 3\n");
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  const fs::path victim = root.path() / "root-only";
  writeFile(victim, "root's own\n");
  fs::create_symlink(victim, data / "xray-config.json");
  fs::create_symlink(victim, data / "killswitch.json");

  fakes::FakeNet net;
  fakes::NullRunner runner;
  HoldingFirewall firewall;
  Tunnel::Options o;
  o.binaryDir = [bin]() -> Result<std::string> { return bin.string(); };
  o.dataDir = data.string();
  // Nothing listens on this port, and the two-second wait bounds how long the connect can spend on
  // it.
  o.socksPort = fakes::freePort();
  o.socksWait = 2s;
  o.firewall = &firewall;
  // The tunnel is declared after net, runner and firewall, so it is destroyed before them. Keep
  // that order, since it is handed all three.
  auto tunnel = Tunnel::create(net, runner, o);
  const std::string config =
      R"({"inbounds":[{"tag":"in","listen":"127.0.0.1","port":10087,"protocol":"socks"}],)"
      R"("outbounds":[{"tag":"proxy","protocol":"freedom"}]})";
  // EXPECT_TRUE expects an error here. The kill switch is asked for because the marker is written
  // only once one holds.
  EXPECT_TRUE(tunnel->Connect(config, "198.51.100.7", "x", {.killSwitch = true}));

  EXPECT_EQ(readFile(victim), "root's own\n");
  for (const char* name : {"xray-config.json", "killswitch.json"}) {
    // Both checks are needed: is_regular_file follows links and would also be true for a link that
    // still points at the victim.
    EXPECT_FALSE(fs::is_symlink(data / name)) << name;
    EXPECT_TRUE(fs::is_regular_file(data / name)) << name;
  }
  tunnel->Shutdown();
}

TEST(DataFiles, TheLogRefusesWhatIsNotAPlainFileOfItsOwn) {
  TempFolder root;
  const fs::path victim = root.path() / "victim";
  writeFile(victim, "keep\n");
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
  };
  // The FIFO has no reader, so an ordinary blocking open for writing would hang the test instead
  // of returning an error. Both link rows point at one shared victim, which is read once after the
  // loop.
  const Case cases[] = {
      {"symlink", [&](const fs::path& at) { fs::create_symlink(victim, at); }},
      {"hard link", [&](const fs::path& at) { fs::create_hard_link(victim, at); }},
      {"fifo", [](const fs::path& at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }},
      {"directory", [](const fs::path& at) { fs::create_directories(at); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The label is part of the file name, so the four cases can share one root without colliding.
    const fs::path log = root.path() / (std::string("log-") + c.what);
    c.make(log);
    auto err = appendFile(log.string(), "line\n", kLogRotateBytes);
    ASSERT_TRUE(err);
    EXPECT_NE(err->message().find(log.string()), std::string::npos) << err->message();
  }
  EXPECT_EQ(readFile(victim), "keep\n");
}

TEST(DataFiles, RotationReplacesALinkAtTheOlderName) {
  TempFolder root;
  const fs::path victim = root.path() / "victim";
  writeFile(victim, "keep\n");
  const fs::path log = root.path() / "service.log";
  writeFile(log, std::string(100, 'a'));
  fs::create_symlink(victim, log.string() + ".1");

  // The log holds 100 bytes and the limit is 50, so this append rotates first: the 100 bytes move
  // to the ".1" name, taking the place of the link there, and "fresh" starts a new file.
  ASSERT_FALSE(appendFile(log.string(), "fresh\n", 50));
  EXPECT_EQ(readFile(victim), "keep\n");
  EXPECT_FALSE(fs::is_symlink(log.string() + ".1"));
  EXPECT_EQ(readFile(log.string() + ".1"), std::string(100, 'a'));
  EXPECT_EQ(readFile(log), "fresh\n");
  struct stat st {};
  ASSERT_EQ(lstat(log.c_str(), &st), 0);
  // The mode is that of the newly created log, as the file the test prepared now sits under the
  // ".1" name.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// ---- the directory itself ----

constexpr uid_t kOtherUser = 65534;  // nobody

// `make` receives a path whose parent does not exist yet and prepares whatever the case needs.
// `refusal` is only a part of the expected message, and `kept` names files that must survive when
// the directory is accepted.
struct DirCase {
  const char* what;
  std::function<void(const fs::path& dir)> make;
  std::string refusal;  // empty: the directory ends up the service's own
  std::vector<std::string> kept = {};
};

TEST(DataDirectory, IsMadeTheServicesOwnOrRefusedWithTheReason) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
  const DirCase cases[] = {
      {"missing, with a missing parent", [](const fs::path& d) { (void)d; }, ""},
      {"root's, open to all, with a route record and a link another user left",
       [](const fs::path& d) {
         fs::create_directories(d);
         // A separate chmod, because the mode given at creation is cut down by the umask.
         chmod(d.c_str(), 0777);
         writeFile(d / "server-route.json", R"({"server":"192.0.2.7","gateway":"192.0.2.1"})");
         fs::create_symlink("/etc/passwd", d / "service.log");
         fs::create_directories(d / "sub");
         for (const char* name : {"server-route.json", "service.log", "sub"}) {
           // lchown changes the link itself. Plain chown would follow service.log and hand the
           // real /etc/passwd to the other user, as this test runs as root.
           ASSERT_EQ(lchown((d / name).c_str(), kOtherUser, kOtherUser), 0);
         }
         // Written by the test as root and not given away, so it counts as the service's own file
         // and is the one entry expected to survive.
         writeFile(d / "killswitch.json", "{}\n");
       },
       "",
       {"killswitch.json"}},
      {"another user's, empty",
       [](const fs::path& d) {
         fs::create_directories(d);
         // An empty directory of another user is taken over instead of refused, since there is
         // nothing in it to be read back.
         ASSERT_EQ(chown(d.c_str(), kOtherUser, kOtherUser), 0);
       },
       ""},
      {"another user's, with a planted route record",
       [](const fs::path& d) {
         fs::create_directories(d);
         writeFile(d / "server-route.json", R"({"server":"192.0.2.7","gateway":"192.0.2.1"})");
         ASSERT_EQ(chown(d.c_str(), kOtherUser, kOtherUser), 0);
       },
       "belongs to user 65534; refusing to use it (it holds files of that user)"},
      {"another user's, in a folder anyone may change",
       [](const fs::path& d) {
         fs::create_directories(d);
         // Write access to the parent lets anyone rename or replace the directory whatever its own
         // owner and mode say, so taking ownership of it would settle nothing.
         chmod(d.parent_path().c_str(), 0777);
         ASSERT_EQ(chown(d.c_str(), kOtherUser, kOtherUser), 0);
       },
       "belongs to user 65534; refusing to use it (others may change "},
      {"a symbolic link to root's folder",
       [](const fs::path& d) {
         fs::create_directories(d.parent_path() / "elsewhere");
         // The target belongs to root, so a check that followed the link would find an acceptable
         // directory. Only looking at the name itself gives the refusal.
         fs::create_directory_symlink(d.parent_path() / "elsewhere", d);
       },
       "is a symbolic link; refusing to use it"},
      {"a file",
       [](const fs::path& d) {
         fs::create_directories(d.parent_path());
         writeFile(d, "x");
       },
       "is not a directory"},
  };
  for (const DirCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder root;
    // Two levels below the root, so that the first case has both the directory and its parent
    // missing and prepareDataDir must create them.
    const fs::path dir = root.path() / "state" / "OrvuVPN";
    c.make(dir);
    struct stat before {};
    // The result is ignored because the first case has nothing at this path yet. `before` is
    // compared only in the refusal cases, and each of those puts something there.
    lstat(dir.c_str(), &before);
    setenv("ORVU_DATA_DIR", dir.c_str(), 1);
    auto err = prepareDataDir();
    unsetenv("ORVU_DATA_DIR");
    struct stat after {};
    ASSERT_EQ(lstat(dir.c_str(), &after), 0);
    if (c.refusal.empty()) {
      EXPECT_FALSE(err) << err->message();
      EXPECT_TRUE(S_ISDIR(after.st_mode));
      EXPECT_EQ(after.st_uid, 0u);
      // The mask 07777 also covers the setuid, setgid and sticky bits, so 0700 must be the entire
      // mode and not just its permission part.
      EXPECT_EQ(after.st_mode & 07777, 0700u);
      // Only what the service itself wrote is left to be read back.
      for (const auto& e : fs::directory_iterator(dir)) {
        struct stat st {};
        ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << e.path();
      }
      EXPECT_FALSE(readRouteRecord(dir.string()));
      for (const std::string& name : c.kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
    } else {
      ASSERT_TRUE(err);
      // rfind with position 0 can match only at the start, so this requires the message to begin
      // with the directory's path, and the reason is searched for separately.
      EXPECT_EQ(err->message().rfind("the data directory " + dir.string() + " ", 0), 0u)
          << err->message();
      EXPECT_NE(err->message().find(c.refusal), std::string::npos) << err->message();
      // Refused as found: not taken, not opened up, nothing read from it.
      EXPECT_EQ(after.st_uid, before.st_uid);
      // st_mode carries the file type as well as the permissions, so this also shows that a link
      // is still a link and a file still a file.
      EXPECT_EQ(after.st_mode, before.st_mode);
    }
  }
}

#endif  // !_WIN32

#ifdef _WIN32

// The security of `path` as SDDL (owner and DACL), read back without
// following a reparse point.
std::string securityOf(const fs::path& path) {
  // READ_CONTROL is all that reading the owner and the DACL needs. Backup semantics are required
  // to open a directory at all, and the reparse flag opens a link itself instead of its target.
  HANDLE h = CreateFileW(path.wstring().c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "unreadable";
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc =
      GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                      nullptr, nullptr, nullptr, nullptr, &sd);
  // The descriptor is a separate allocation, so it outlives the handle. It and the text are each
  // released with LocalFree.
  CloseHandle(h);
  if (rc != ERROR_SUCCESS) return "unreadable";
  wchar_t* text = nullptr;
  ConvertSecurityDescriptorToStringSecurityDescriptorW(
      sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr);
  std::string out = text != nullptr ? narrow(text) : "unreadable";
  if (text != nullptr) LocalFree(text);
  LocalFree(sd);
  return out;
}

// The security is passed at creation, so the directory never exists with any other.
// CreateDirectoryW fails on a name already taken, so the caller has to clear it first.
bool makeDirWith(const fs::path& dir, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr)) {
    return false;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  const bool made = CreateDirectoryW(dir.wstring().c_str(), &sa);
  LocalFree(sd);
  return made;
}

// A symbolic link that is there afterwards: Wine's call succeeds and makes
// nothing. Creating one needs an elevated process on Windows.
bool makeLink(const fs::path& at, const fs::path& target, DWORD flags) {
  if (!CreateSymbolicLinkW(at.wstring().c_str(), target.wstring().c_str(), flags)) return false;
  // GetFileAttributesW describes the link and not its target, so the reparse bit proves that a
  // link was really made.
  const DWORD attributes = GetFileAttributesW(at.wstring().c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// ProgramData pointed at a fresh folder for one test.
class WindowsDataDir : public ::testing::Test {
 protected:
  // ProgramData must be set before dataDir() is asked, because the path is derived from it.
  void SetUp() override {
    _putenv_s("ProgramData", m_root.path().string().c_str());
    m_dir = fs::path(widen(dataDir()));
  }
  // On Windows an empty value removes the variable.
  void TearDown() override { _putenv_s("ProgramData", ""); }

  // Directories moved aside are looked for beside the data directory, by the start of their name.
  // Whatever follows the prefix is left open.
  std::vector<fs::path> asides() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(m_root.path())) {
      if (e.path().filename().wstring().rfind(L"OrvuVPN.untrusted-", 0) == 0) {
        out.push_back(e.path());
      }
    }
    return out;
  }

  TempFolder m_root;
  fs::path m_dir;
};

// Owner SYSTEM (Administrators when the test is not SYSTEM), and only
// SYSTEM and Administrators in a protected list.
bool isOurs(const std::string& sddl) {
  // regex_match has to cover the whole string, so one further entry such as (A;OICI;FA;;;BU) makes
  // the match fail, as does a missing P. "unreadable" from securityOf fails too.
  static const std::regex ours(R"(O:(SY|BA)D:P(AI)?\(A;OICI;FA;;;SY\)\(A;OICI;FA;;;BA\))");
  return std::regex_match(sddl, ours);
}

// Wine answers every file's security from its Unix mode and keeps none it is
// given (owner the Wine user, Everyone allowed to read).
bool wineKeepsNoSecurity(const fs::path& ours) { return !isOurs(securityOf(ours)); }

TEST(WindowsDataDirSecurity, OnlySystemAndAdministratorsInAProtectedListMakeItOurs) {
  struct Case {
    const wchar_t* sddl;
    DWORD attributes;
    std::string why;  // empty: the service's own
  };
  const DWORD dir = FILE_ATTRIBUTE_DIRECTORY;
  // In each string O: is the owner and D: the access list, where P stops inheritance from the
  // parent. A grant to a third account refuses the directory however narrow it is: 0x4 for CO is
  // enough. The row without D: has no list at all, which Windows treats as full access for
  // everyone, unlike an empty list, which grants nothing. The last two rows pair an acceptable
  // descriptor with wrong attributes, so the reason can only come from those.
  const Case cases[] = {
      {L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", dir, ""},
      {L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", dir, ""},  // as setup makes it
      {L"O:SYD:P(A;OICI;FA;;;SY)", dir, ""},
      {L"O:SYD:P(D;OICI;FA;;;WD)(A;OICI;FA;;;SY)", dir, ""},  // a denial grants nothing
      {L"O:BUD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", dir, "another account owns it"},
      {L"O:S-1-5-21-1-2-3-1001D:P(A;OICI;FA;;;SY)", dir, "another account owns it"},
      {L"O:SYD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", dir, "it inherits access from its parent"},
      {L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", dir,
       "it grants access to other accounts"},
      {L"O:SYD:P(A;;FA;;;SY)(A;OICI;0x4;;;CO)", dir, "it grants access to other accounts"},
      {L"O:SY", dir, "it grants everyone full access"},  // no DACL at all
      {L"O:SYD:P(A;OICI;FA;;;SY)", dir | FILE_ATTRIBUTE_REPARSE_POINT, "it is a reparse point"},
      {L"O:SYD:P(A;OICI;FA;;;SY)", FILE_ATTRIBUTE_NORMAL, "it is not a directory"},
  };
  for (const Case& c : cases) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(
        ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl, SDDL_REVISION_1, &sd, nullptr))
        << narrow(c.sddl);
    EXPECT_EQ(whyNotTheServicesOwn(sd, c.attributes), c.why) << narrow(c.sddl);
    LocalFree(sd);
  }
}

TEST_F(WindowsDataDir, IsCreatedWithItsOwnSecurityAndKeptAtTheNextStart) {
  ASSERT_FALSE(prepareDataDir());
  if (wineKeepsNoSecurity(m_dir)) {
    std::cout << "Wine keeps no file security: the directory is used as it is\n";
  } else {
    EXPECT_TRUE(isOurs(securityOf(m_dir))) << securityOf(m_dir);
  }
  // This file stands for state kept between starts. If the second prepareDataDir moved the
  // directory aside or made it anew, the file would be gone from m_dir and asides() would not be
  // empty.
  writeFile(m_dir / "killswitch.json", "{}\n");
  ASSERT_FALSE(prepareDataDir());
  EXPECT_EQ(readFile(m_dir / "killswitch.json"), "{}\n");
  EXPECT_TRUE(asides().empty());
}

TEST_F(WindowsDataDir, OneSomebodyElsePreparedIsMovedAsideWithEverythingInIt) {
  struct Case {
    const char* what;
    const wchar_t* sddl;
  };
  const Case cases[] = {
      {"inherits ProgramData's entries", L"O:SYD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"},
      {"grants users", L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;BU)"},
      {"another owner", L"O:BUD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const fs::path& p : asides()) fs::remove_all(p);
    fs::remove_all(m_dir);
    ASSERT_TRUE(makeDirWith(m_dir, c.sddl));
    if (wineKeepsNoSecurity(m_dir)) GTEST_SKIP() << "Wine keeps no file security";
    writeFile(m_dir / "server-route.json", R"({"server":"192.0.2.7","gateway":"192.0.2.1"})");

    ASSERT_FALSE(prepareDataDir());
    EXPECT_TRUE(isOurs(securityOf(m_dir))) << securityOf(m_dir);
    EXPECT_FALSE(readRouteRecord(m_dir.string()));
    auto moved = asides();
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_TRUE(fs::exists(moved[0] / "server-route.json"));
  }
}

TEST_F(WindowsDataDir, AReparsePointAtItsNameIsMovedAsideNotFollowed) {
  const fs::path target = m_root.path() / "target";
  fs::create_directories(target);
  writeFile(target / "keep", "keep");
  // Windows tells file links from directory links, so the flag has to match the kind of target.
  if (!makeLink(m_dir, target, SYMBOLIC_LINK_FLAG_DIRECTORY)) {
    GTEST_SKIP() << "no directory symbolic links here (Wine makes none)";
  }
  ASSERT_FALSE(prepareDataDir());
  EXPECT_TRUE(isOurs(securityOf(m_dir))) << securityOf(m_dir);
  // An empty directory shows that m_dir no longer leads to the target, where "keep" would be
  // listed. The target keeps its file, and the single entry set aside is the link.
  EXPECT_TRUE(fs::is_empty(m_dir));
  EXPECT_EQ(readFile(target / "keep"), "keep");
  EXPECT_EQ(asides().size(), 1u);
}

TEST(DataFilesWindows, ALinkAtAFilesNameIsReplacedOrRefusedNeverWrittenThrough) {
  TempFolder dir;
  const fs::path victim = dir.path() / "victim";
  writeFile(victim, "keep");
  const fs::path config = dir.path() / "xray-config.json";
  const fs::path log = dir.path() / "service.log";
  // Both links share one victim, so the single read at the end covers both writers.
  if (!makeLink(config, victim, 0) || !makeLink(log, victim, 0)) {
    GTEST_SKIP() << "no file symbolic links here (Wine makes none)";
  }
  EXPECT_FALSE(replaceFile(config.string(), "{}"));
  EXPECT_FALSE(fs::is_symlink(config));
  EXPECT_EQ(readFile(config), "{}");
  // The two writers differ: replaceFile puts a new file at the name and succeeds, while appendFile
  // has to return an error, since appending means using what is already there.
  EXPECT_TRUE(appendFile(log.string(), "line\n", kLogRotateBytes));
  EXPECT_EQ(readFile(victim), "keep");
}

#endif  // _WIN32

}  // namespace
}  // namespace orvusvc
