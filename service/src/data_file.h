// Writes into the service's data directory that no other account can steer:
// a file is replaced whole by renaming a new file of ours over it, and the log
// is appended only when what lies at its name is a plain file, not a link.
#pragma once

#include <optional>
#include <string>

#include "error.h"

namespace orvusvc {

// Puts `contents` at `path`: written to a new file beside it (created
// exclusively, never through a link or reparse point, owner-only on Linux),
// flushed, then renamed over `path`. A link already at `path` is replaced,
// not followed. On failure `path` keeps what it held and no temporary file is
// left.
std::optional<Error> replaceFile(const std::string& path, const std::string& contents);

// Appends `text` to `path`, creating it owner-only. Refuses a link, a
// reparse point, anything but a regular file, and a file with other names
// (hard links). When the file already holds more than `rotateAbove` bytes it
// is first renamed to `path` + ".1" (replacing that one) and begun anew.
std::optional<Error> appendFile(const std::string& path, const std::string& text,
                                long long rotateAbove);

}  // namespace orvusvc
