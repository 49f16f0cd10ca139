#pragma once

#include <chrono>

namespace orvusvc {

// True when a TCP connection to 127.0.0.1:port succeeds within `timeout`; the
// connection is closed at once.
bool localPortAccepts(int port, std::chrono::milliseconds timeout);

// True when some program listens where a connection to 127.0.0.1:port would
// reach it (that address or any address), or holds the address so that the
// core could not bind it.
bool localPortTaken(int port);

// True when there is a listener that takes connections to 127.0.0.1:port and
// every such listener belongs to the process `pid`.
bool localPortHeldBy(int port, long pid);

}  // namespace orvusvc
