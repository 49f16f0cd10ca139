/*
 * Writes files on Windows in two ways: whole replacement through a temporary file moved over the
 * target, and appending with rotation. Handles are closed before a move, and error codes are
 * turned into text before cleanup calls can change them. Paths arrive as narrow strings and are
 * widened for the system calls.
 */
#include <windows.h>

#include <algorithm>
#include <atomic>

#include "data_file.h"
#include "subprocess.h"

namespace orvusvc {

namespace {

Error lastErrorFor(const std::string& what, const std::string& path) {
  return Error(what + " " + path + ": " + windowsErrorText(GetLastError()));
}

std::optional<Error> writeAll(HANDLE file, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    DWORD n = 0;
    // WriteFile takes a 32-bit length, so the text goes out in pieces of at most 1 MiB; 2.5 MiB
    // takes three writes if each is complete.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - done, 1u << 20));
    if (!WriteFile(file, text.data() + done, chunk, &n, nullptr) || n == 0) {
      return Error(windowsErrorText(GetLastError()));
    }
    done += n;
  }
  return std::nullopt;
}

// Process id, counter and clock make a clash unlikely; CREATE_NEW in replaceFile is what actually
// settles it.
std::wstring tempSuffix() {
  static std::atomic<unsigned> counter{0};
  return L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter) +
         L"-" + std::to_wstring(GetTickCount64() % 1000000);
}

// Opened for appending without following a reparse point at the name, and
// kept only when it is a plain file with one name.
HANDLE openLog(const std::string& path, std::optional<Error>* err) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA makes each write land at the end of the file. With
  // the reparse flag a link is opened itself, so the attributes read below are the link's and not
  // its target's.
  HANDLE file =
      CreateFileW(widen(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *err = lastErrorFor("cannot open", path);
    // Failure is reported as null, not INVALID_HANDLE_VALUE, and appendFile tests for exactly
    // that.
    return nullptr;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      info.nNumberOfLinks != 1) {
    *err = Error("refusing to write " + path + ": not a plain file with one name");
    CloseHandle(file);
    return nullptr;
  }
  return file;
}

}  // namespace

std::optional<Error> replaceFile(const std::string& path, const std::string& contents) {
  const std::wstring target = widen(path);
  std::wstring temp;
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 16 && file == INVALID_HANDLE_VALUE; ++attempt) {
    temp = target + tempSuffix();
    // CREATE_NEW fails on any name already there, a link included; the file
    // takes the directory's inherited access.
    file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    // Only a name already taken leads to another try, up to 16 in all; other errors would just
    // repeat.
    if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) {
      return lastErrorFor("cannot create", narrow(temp));
    }
  }
  if (file == INVALID_HANDLE_VALUE) return Error("cannot create a temporary file beside " + path);
  std::optional<Error> failed = writeAll(file, contents);
  if (!failed && !FlushFileBuffers(file)) failed = Error(windowsErrorText(GetLastError()));
  // The file was opened with no sharing, so the move below would fail while this handle is open.
  CloseHandle(file);
  if (failed) {
    DeleteFileW(temp.c_str());
    return Error::wrap("cannot write " + path, *failed);
  }
  // Replaces the directory entry: a link at `path` goes, its target is untouched.
  if (!MoveFileExW(temp.c_str(), target.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    // The message is built first, since DeleteFileW may change the last error.
    Error err = lastErrorFor("cannot replace", path);
    DeleteFileW(temp.c_str());
    return err;
  }
  return std::nullopt;
}

std::optional<Error> appendFile(const std::string& path, const std::string& text,
                                long long rotateAbove) {
  std::optional<Error> err;
  HANDLE file = openLog(path, &err);
  if (file == nullptr) return err;
  LARGE_INTEGER size{};
  // If the size cannot be read, the text is appended without rotating.
  if (GetFileSizeEx(file, &size) && size.QuadPart > rotateAbove) {
    CloseHandle(file);
    if (!MoveFileExW(widen(path).c_str(), widen(path + ".1").c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return lastErrorFor("cannot rotate", path);
    }
    // The old name is free after the move, so this normally creates an empty file, and it repeats
    // the checks in case something else took the name.
    file = openLog(path, &err);
    if (file == nullptr) return err;
  }
  err = writeAll(file, text);
  CloseHandle(file);
  if (err) return Error::wrap("cannot write " + path, *err);
  return std::nullopt;
}

}  // namespace orvusvc
