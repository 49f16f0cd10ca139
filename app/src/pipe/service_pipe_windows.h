// What the Windows pipe client asks of the service's pipe, shared with its tests.
#pragma once

#include <windows.h>

namespace orvu::ServicePipe {

// Read, and write data only: GENERIC_WRITE would also ask for FILE_APPEND_DATA,
// which on a pipe is FILE_CREATE_PIPE_INSTANCE, and the service grants users
// no such right.
inline constexpr DWORD kClientAccess = GENERIC_READ | FILE_WRITE_DATA;

// The server may learn who the client is but never act as it: an impostor
// cannot use a client's identity.
inline constexpr DWORD kClientFlags = SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;

}  // namespace orvu::ServicePipe
