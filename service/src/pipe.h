#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "error.h"

namespace orvusvc {

using Deadline = std::chrono::steady_clock::time_point;

// One accepted client: a byte stream both ways. Every wait ends at a deadline,
// so a client that stops reading or writing cannot hold a thread for ever.
class PipeConn {
 public:
  virtual ~PipeConn() = default;
  // Up to `size` bytes; 0 at the end of input; -1 on an error, at the
  // deadline, or once interrupted.
  virtual long read(char* buf, size_t size, Deadline deadline) = 0;
  virtual bool writeAll(std::string_view data, Deadline deadline) = 0;
  // Ends any wait of read or writeAll, now and later; callable from any thread.
  virtual void interrupt() = 0;
  // The account of the client's process ("1000" on Linux, a SID on Windows);
  // empty when it cannot be told.
  virtual std::string peerAccount() const { return {}; }
};

// The listening end of the control pipe.
class PipeListener {
 public:
  virtual ~PipeListener() = default;
  // Blocks until a client connects, the listener fails, or it is closed.
  virtual Result<std::unique_ptr<PipeConn>> accept() = 0;
  // Stops accepting; a pending accept returns an error. Callable from any thread.
  virtual void close() = 0;
};

// The listener on `name` with the access rules of the platform. Fails when
// another live listener already owns the name.
Result<std::unique_ptr<PipeListener>> listenPipe(const std::string& name);

}  // namespace orvusvc
