#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "tunnel.h"

namespace orvusvc {

// "\\.\pipe\OrvuVPN.v1" on Windows; on Linux $ORVU_PIPE, or
// /run/orvuvpn/OrvuVPN.v1.
std::string defaultPipeName();

// The answer line (with its "\n") to one request line that is not blank.
std::string handleRequestLine(Tunnel& tun, std::string_view line);

// The control pipe: JSON lines in, JSON lines out, one task per connection,
// all on the one tunnel.
class Server {
 public:
  Server(std::shared_ptr<Tunnel> tunnel, std::string pipeName = defaultPipeName());
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener; nothing is accepted until Serve.
  std::optional<Error> Listen();
  // Accepts connections until the listener fails or is closed.
  void Serve();
  // Closes the listener, which also ends a Serve blocked in accept.
  void Close();

  // How long a connection may take to complete a request line, counted from
  // its opening or its last answer; 2 seconds unless changed before Serve.
  // At most 64 connections are served at once, 16 of one account (the
  // system's own accounts count only against the 64); a client over its
  // account's share is answered "busy" and closed, the others wait in the
  // listener's queue.
  void setIdleLimit(std::chrono::milliseconds limit);
  // Connections accepted and not yet ended.
  size_t connectionCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace orvusvc
