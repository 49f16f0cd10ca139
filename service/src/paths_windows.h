// What the Windows data directory must be, apart from the disk, so that it
// can be checked against security descriptors a test builds.
#pragma once

#include <string>

namespace orvusvc {

// Why a directory with this security descriptor (owner and DACL) and these
// file attributes is not the service's own, or empty when it is: a real
// directory (not a reparse point), owned by SYSTEM or Administrators, whose
// protected DACL allows only them. Nobody else can have put anything inside
// such a directory.
std::string whyNotTheServicesOwn(void* securityDescriptor, unsigned long attributes);

}  // namespace orvusvc
