#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace platform {

/// The text form of a failed platform operation, as it appears in a log line.
struct Error {
  std::string text;
  /// The system's error number behind the text, or 0 when there is none.
  int errnum = 0;
  /// For a program that ended with an exit status other than 0 (the text
  /// "exit status N"), that status; nothing for any other failure.
  std::optional<int> exitStatus = std::nullopt;
};

/// A value or the error that kept the operation from producing it: always
/// exactly one of the two, never neither. Test it before reading it:
///   Result<Fd> lock = LockDirectory(dir);
///   if (!lock) return lock.error();
///   use(*lock);
/// Reading the side that is not there throws std::bad_variant_access.
template <typename T>
class [[nodiscard]] Result {
 public:
  /// A value: anything T can be made from.
  template <typename U = T>
  requires std::is_constructible_v<T, U&&> &&
      (!std::is_same_v<std::remove_cvref_t<U>, Result>)&&(
          !std::is_same_v<std::remove_cvref_t<U>, Error>)Result(U&& value)
      : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  /// An error.
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

/// The system's lower-case reason for `errnum` ("no such file or directory"),
/// or "errno N" when the number has no text.
std::string ErrnoText(int errnum);

/// "<call>: <reason>", for a failed system call that names no file, e.g.
/// "pipe2: too many open files".
Error CallError(std::string_view call, int errnum);

/// "<op> <path>: <reason>", with `path` exactly as it was passed to the
/// system, e.g. "open ./config/application.properties: no such file or
/// directory".
Error PathError(std::string_view op, std::string_view path, int errnum);

/// The lower-case description of signal `sig` ("interrupt", "killed"), or an
/// empty text when the signal has none.
std::string_view SignalDescription(int sig);

}  // namespace platform
