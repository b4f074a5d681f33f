// Result<T>: a value or an error whose text is the message shown to the user.
//
// Operations across module boundaries return Result<T> (or Status, for no value) instead of
// throwing. Messages are lower case and read "operation: cause".
#pragma once

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace kest {

// What kind of failure an error is, set where the error is born. Callers branch on the code, never
// on the text; each protocol maps codes to its statuses in one place (server, control API, CLI).
enum class ErrorCode {
  kInternal,      // anything else: a fault here or an answer that makes no sense
  kNotFound,      // the thing asked for does not exist (a missing file, an unknown id)
  kUnauthorized,  // the credentials were refused or are missing
  kForbidden,     // the credentials are good but may not do this
  kUnreachable,   // the peer did not answer
  kConflict,      // the state changed under us or is held by someone else
  kInvalid,       // the input is malformed or out of range
};

// "not_found", "unauthorized", ...: the code's name in logs and tests.
inline const char* ErrorCodeName(ErrorCode c) {
  switch (c) {
    case ErrorCode::kNotFound:
      return "not_found";
    case ErrorCode::kUnauthorized:
      return "unauthorized";
    case ErrorCode::kForbidden:
      return "forbidden";
    case ErrorCode::kUnreachable:
      return "unreachable";
    case ErrorCode::kConflict:
      return "conflict";
    case ErrorCode::kInvalid:
      return "invalid";
    case ErrorCode::kInternal:
      break;
  }
  return "internal";
}

struct Error {
  std::string message;
  // errno of the system call behind the error, when there was one.
  int sys_errno = 0;
  ErrorCode code = ErrorCode::kInternal;

  bool Is(ErrorCode c) const { return code == c; }
};

// Every error is made with its kind: callers branch on it, and each surface (the servers' HTTP
// statuses, the command line's exit status, the desktop) answers by it.
inline Error Err(ErrorCode code, std::string message) { return Error{std::move(message), 0, code}; }

// An error from a system call, its kind taken from errno: ENOENT is "not found", every other errno
// is internal (a refused permission on our own files is our fault, not the caller's).
inline Error SysErr(std::string message, int sys_errno) {
  ErrorCode code = ErrorCode::kInternal;
  if (sys_errno == ENOENT) code = ErrorCode::kNotFound;
  return Error{std::move(message), sys_errno, code};
}

// Prefixes the message: Wrap(e, "lease get") gives "lease get: <cause>".
inline Error Wrap(Error e, std::string_view prefix) {
  e.message = std::string(prefix) + ": " + e.message;
  return e;
}

template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <typename U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Error> &&
           !std::is_same_v<std::decay_t<U>, T> && !std::is_same_v<std::decay_t<U>, Result>)
      Result(U&& v)
      : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }
  // The message, or "" when the result holds a value.
  std::string message() const { return ok() ? std::string() : error().message; }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : e_(std::move(e)) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return *e_; }
  Error&& error() && { return std::move(*e_); }
  std::string message() const { return ok() ? std::string() : e_->message; }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

inline Status Ok() { return Status(); }

}  // namespace kest

#define KEST_CONCAT_INNER(a, b) a##b
#define KEST_CONCAT(a, b) KEST_CONCAT_INNER(a, b)

// KEST_TRY(expr): returns the error of a Status or Result expression from the enclosing function.
#define KEST_TRY(expr)                                                      \
  do {                                                                      \
    auto&& kest_try_result_ = (expr);                                       \
    if (!kest_try_result_.ok()) return std::move(kest_try_result_).error(); \
  } while (0)

// KEST_ASSIGN(lhs, expr): evaluates a Result, returns its error, or assigns its value to lhs
// (which may be a declaration: KEST_ASSIGN(auto reg, registry::Load(layout))).
#define KEST_ASSIGN(lhs, expr) KEST_ASSIGN_IMPL(KEST_CONCAT(kest_assign_, __LINE__), lhs, expr)
#define KEST_ASSIGN_IMPL(tmp, lhs, expr)        \
  auto tmp = (expr);                            \
  if (!tmp.ok()) return std::move(tmp).error(); \
  lhs = std::move(tmp).value()
