/*
 * Writes files on POSIX systems in two ways: whole replacement through a temporary file and a
 * rename, and appending with rotation. Both push their bytes through one write loop and report
 * failures as values. Appending goes through a guarded open that inspects the descriptor it
 * obtained, and repeats that open after a rotation because the name then stands for a new file.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include "data_file.h"

namespace orvusvc {

namespace {

Error errnoError(const std::string& what, const std::string& path, int err) {
  return Error(what + " " + path + ": " + std::strerror(err));
}

std::optional<Error> writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A signal before any byte was written is no failure; the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    // A zero return counts as an I/O error, so the loop cannot spin without progress.
    if (n <= 0) return Error(std::strerror(n < 0 ? errno : EIO));
    done += static_cast<size_t>(n);
  }
  return std::nullopt;
}

std::string tempSuffix() {
  static std::atomic<unsigned> counter{0};
  static thread_local std::mt19937 rng{std::random_device{}()};
  return ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + "-" +
         std::to_string(rng() % 1000000);
}

// Opened for appending, but only when the name is a lone regular file.
int openLog(const std::string& path, std::optional<Error>* err) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a reader. The mode 0600 applies only
  // when the file is created.
  int fd =
      ::open(path.c_str(),
             O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) {
    *err = errno == ELOOP ? Error("refusing to write " + path + ": it is a symbolic link")
                          : errnoError("cannot open", path, errno);
    return -1;
  }
  struct stat st {};
  // fstat asks about the open descriptor, so the answer holds even if the name is changed
  // meanwhile.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    *err = Error("refusing to write " + path + ": not a regular file with one name");
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::optional<Error> replaceFile(const std::string& path, const std::string& contents) {
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = path + tempSuffix();
    fd =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0 && errno != EEXIST) return errnoError("cannot create", temp, errno);
  }
  if (fd < 0) return Error("cannot create a temporary file beside " + path);
  std::optional<Error> failed = writeAll(fd, contents);
  // Flushed before the rename, so that the name does not come to point at data that is still
  // unwritten after a crash.
  if (!failed && ::fsync(fd) != 0) failed = Error(std::strerror(errno));
  if (::close(fd) != 0 && !failed) failed = Error(std::strerror(errno));
  if (failed) {
    ::unlink(temp.c_str());
    return Error::wrap("cannot write " + path, *failed);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // Saved first, because unlink may overwrite errno.
    const int err = errno;
    ::unlink(temp.c_str());
    return errnoError("cannot replace", path, err);
  }
  return std::nullopt;
}

std::optional<Error> appendFile(const std::string& path, const std::string& text,
                                long long rotateAbove) {
  std::optional<Error> err;
  int fd = openLog(path, &err);
  if (fd < 0) return err;
  struct stat st {};
  // The size is taken before appending, so the file may pass the limit by one text before the next
  // call rotates it.
  if (fstat(fd, &st) == 0 && st.st_size > rotateAbove) {
    ::close(fd);
    // rename moves the name itself: a link planted at the older name is
    // replaced, never written through.
    if (::rename(path.c_str(), (path + ".1").c_str()) != 0) {
      return errnoError("cannot rotate", path, errno);
    }
    fd = openLog(path, &err);
    if (fd < 0) return err;
  }
  err = writeAll(fd, text);
  ::close(fd);
  if (err) return Error::wrap("cannot write " + path, *err);
  return std::nullopt;
}

}  // namespace orvusvc
