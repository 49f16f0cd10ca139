/*
 * Fills a string from the system's preferred random generator, or returns an Error with the status
 * in hex.
 */
#include <windows.h>
// after windows.h
#include <bcrypt.h>

#include <cstdio>

#include "socks_account.h"

namespace orvusvc {

Result<std::string> systemRandomBytes(size_t size) {
  std::string out(size, '\0');
  // The null algorithm handle is valid only together with the system-preferred flag.
  const NTSTATUS status =
      BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(size),
                      BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status != 0) {
    char text[64];
    std::snprintf(text, sizeof text, "BCryptGenRandom: status 0x%08lx",
                  static_cast<unsigned long>(status));
    return Error(text);
  }
  return out;
}

}  // namespace orvusvc
