#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvusvc {

// An error is a value: a message that, when it wraps another, ends with that
// cause's. `wrap("could not write the xray config", e)` reads "could not write
// the xray config: <e's message>", which is what reaches the app unchanged.
// The code is the failure's stable name on the pipe ("coreExited", ...), so the
// app never has to read the English words; a wrap keeps the cause's code
// unless it names its own.
class Error {
 public:
  explicit Error(std::string message, std::string code = {})
      : m_message(std::move(message)), m_code(std::move(code)) {}

  static Error wrap(std::string_view context, const Error& cause, std::string code = {}) {
    if (code.empty()) code = cause.code();
    return Error(std::string(context) + ": " + cause.message(), std::move(code));
  }

  const std::string& message() const { return m_message; }
  const std::string& code() const { return m_code; }

 private:
  std::string m_message;
  std::string m_code;
};

// A value or the error of why there is none.
template <class T>
class Result {
 public:
  Result(T value) : m_value(std::move(value)) {}
  Result(Error error) : m_error(std::move(error)) {}

  bool ok() const { return m_value.has_value(); }
  explicit operator bool() const { return ok(); }
  const T& value() const { return *m_value; }
  T& value() { return *m_value; }
  const T& operator*() const { return *m_value; }
  const T* operator->() const { return &*m_value; }
  const Error& error() const { return *m_error; }

 private:
  std::optional<T> m_value;
  std::optional<Error> m_error;
};

}  // namespace orvusvc
