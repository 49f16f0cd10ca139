// A tunnel's state in a failed expectation reads as the word the pipe sends.
#pragma once

#include <ostream>

#include "tunnel.h"

namespace orvusvc {

inline void PrintTo(TunnelState state, std::ostream* out) { *out << stateText(state); }

}  // namespace orvusvc
