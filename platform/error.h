#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

/// The text form of a failed platform operation, as it appears in a log line.
struct Error {
  std::string text;
  /// The system's error number behind the text, or 0 when there is none.
  int errnum = 0;
};

/// A value or the error that kept the operation from producing it. `value` is
/// meaningful only when `err` is empty.
template <typename T>
struct Result {
  T value{};
  std::optional<Error> err;
};

/// The system's lower-case reason for `errnum` ("no such file or directory"),
/// or "errno N" when the number has no text.
std::string ErrnoText(int errnum);

/// "<op> <path>: <reason>", with `path` exactly as it was passed to the
/// system, e.g. "open ./config/application.properties: no such file or
/// directory".
Error PathError(std::string_view op, std::string_view path, int errnum);

/// The lower-case description of signal `sig` ("interrupt", "killed"), or an
/// empty text when the signal has none.
std::string_view SignalDescription(int sig);

}  // namespace platform
