/*
 * Linux side of the path functions: it picks the data directory, makes it private to the service's
 * effective user, and finds the running program and its companions. prepareDataDir takes the name
 * from dataDir, creates the directory if it is absent, and rejects links and non-directories. It
 * then opens the directory, and from there ownership, mode and entries are handled through that
 * one descriptor rather than the name. A directory of another user passes through takeOver first.
 * Failures come back as an Error with the reason, and an empty optional means success.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "paths_log.h"

namespace orvusvc {

std::string dataDir() {
  const char* dir = std::getenv("ORVU_DATA_DIR");
  // A variable that is set but empty counts as unset.
  if (dir != nullptr && *dir != '\0') return dir;
  return "/var/lib/OrvuVPN";
}

namespace {

std::string errnoText() { return std::strerror(errno); }

// Owns one descriptor and closes it on every return path. A negative value means nothing is held;
// copying is deleted because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return m_fd; }

 private:
  int m_fd;
};

// False also when it cannot be read.
bool isEmptyDir(int dirFd) {
  // closedir also closes the descriptor it was given, so the stream gets a duplicate and the
  // caller's dirFd stays open.
  int copy = ::dup(dirFd);
  if (copy < 0) return false;
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    ::close(copy);
    return false;
  }
  ::rewinddir(d);
  bool empty = true;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) empty = false;
  }
  ::closedir(d);
  return empty;
}

// Whether only its owner, root or the service can rename entries in `parent`:
// otherwise whoever can would swap the directory after it was checked.
bool parentIsFixed(const std::string& parent) {
  struct stat st {};
  if (::stat(parent.empty() ? "." : parent.c_str(), &st) != 0) return false;
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  // The sticky bit makes a shared parent acceptable, since users there cannot rename entries they
  // don't own: mode 1777 passes, 0775 without it fails.
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

// Entries of other users, left while the directory was open to them: what
// the service reads back (the route record, the marker) must be its own. The
// directory is already closed, so no new one can appear meanwhile.
std::optional<Error> removeForeignEntries(int dirFd, const std::string& dir) {
  int copy = ::dup(dirFd);
  DIR* d = copy < 0 ? nullptr : ::fdopendir(copy);
  if (d == nullptr) {
    if (copy >= 0) ::close(copy);
    return Error("could not read the data directory " + dir + ": " + errnoText());
  }
  std::optional<Error> failed;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st {};
    // Links are judged by their own owner, not their target's.
    if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid == ::geteuid()) {
      continue;
    }
    // AT_REMOVEDIR removes only an empty directory, so another user's subdirectory with contents
    // ends in the error below.
    if (::unlinkat(dirFd, e->d_name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
      failed = Error("the data directory " + dir + " holds " + e->d_name + " of user " +
                     std::to_string(st.st_uid) + ", which could not be removed: " + errnoText());
      break;
    }
  }
  ::closedir(d);
  return failed;
}

// A directory that another user made becomes the service's only when it is
// empty and stays where it is; closed first, so anything slipped in before
// that is removed after.
std::optional<Error> takeOver(int fd, const struct stat& st, const std::string& dir,
                              const std::string& parent) {
  const std::string whose = "the data directory " + dir + " belongs to user " +
                            std::to_string(st.st_uid) + "; refusing to use it";
  if (!parentIsFixed(parent)) return Error(whose + " (others may change " + parent + ")");
  if (!isEmptyDir(fd)) return Error(whose + " (it holds files of that user)");
  // Changing another user's directory needs privilege; without it this fails and the directory is
  // refused.
  if (::fchmod(fd, 0700) != 0 || ::fchown(fd, ::geteuid(), ::getegid()) != 0) {
    return Error(whose + ": " + errnoText());
  }
  return std::nullopt;
}

}  // namespace

std::optional<Error> prepareDataDir() {
  std::string dir = dataDir();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // Trailing slashes are gone by now: "/a/b/" would give "/a/b" as its own parent, and lstat would
  // follow a link named with a final slash.
  const std::string parent = std::filesystem::path(dir).parent_path().string();
  const std::string cannotCreate = "could not create the data directory " + dir + ": ";

  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return Error(cannotCreate + errnoText());
    std::error_code ec;
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    if (ec) return Error(cannotCreate + ec.message());
    // EEXIST is tolerated because somebody may have created the name since the first lstat; the
    // second one examines whatever is there.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return Error(cannotCreate + errnoText());
    if (::lstat(dir.c_str(), &st) != 0) return Error(cannotCreate + errnoText());
  }
  if (S_ISLNK(st.st_mode)) {
    return Error("the data directory " + dir + " is a symbolic link; refusing to use it");
  }
  if (!S_ISDIR(st.st_mode)) return Error("the data directory " + dir + " is not a directory");

  // O_NOFOLLOW refuses a link swapped in after the lstat, and fstat refills st from the opened
  // directory, so the owner and mode tested below belong to what is really held.
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    return Error("could not open the data directory " + dir + ": " + errnoText());
  }
  if (st.st_uid != ::geteuid()) {
    // Success returns an empty optional and falls through to the entry check.
    if (auto refused = takeOver(fd.get(), st, dir, parent)) return refused;
  } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
    return Error("could not make the data directory " + dir + " private: " + errnoText());
  }
  return removeForeignEntries(fd.get(), dir);
}

std::vector<std::string> binaryDirCandidates() { return {"xray", "", "../xray"}; }

std::string xrayProgramName() { return "xray"; }
std::string tun2socksProgramName() { return "tun2socks"; }

Result<std::string> programPath() {
  std::vector<char> buf(4096);
  for (;;) {
    // readlink neither terminates the text nor reports truncation. A result that fills the buffer
    // may be cut short, so 4096 bytes returned means another try with 8192.
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Error(std::string("could not find the program path: ") + strerror(errno));
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

std::tm localTime(std::time_t when) {
  std::tm t{};
  // The _r form writes to the caller's own struct, so threads logging at once don't share a static
  // result.
  localtime_r(&when, &t);
  return t;
}

}  // namespace orvusvc
