#pragma once

#include <chrono>

namespace orvusvc {

// True when a TCP connection to 127.0.0.1:port succeeds within `timeout`; the
// connection is closed at once.
bool localPortAccepts(int port, std::chrono::milliseconds timeout);

}  // namespace orvusvc
