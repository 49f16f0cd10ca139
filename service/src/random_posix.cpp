/*
 * Fills a string with bytes from the kernel's random generator, or returns an Error.
 */
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "socks_account.h"

namespace orvusvc {

Result<std::string> systemRandomBytes(size_t size) {
  std::string out(size, '\0');
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::getrandom(out.data() + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error(std::string("getrandom: ") + std::strerror(errno));
    // A call may deliver fewer bytes than asked; the next continues here.
    done += static_cast<size_t>(n);
  }
  return out;
}

}  // namespace orvusvc
