#pragma once
// Error values with a kind and a chain of context lines, and Result<T>.

#include <fmt/core.h>

#include <cassert>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qf {

// What went wrong, for callers that decide what to do next: retry, report the
// input, give up. The text says the same to a person; code reads the kind.
enum class ErrorKind {
  internal,       // a fault of this program or of something it relies on
  invalid_input,  // the input (a request, a file, a stored record) is malformed or refused
  not_found,      // what was asked for does not exist
  conflict,       // held or changed by someone else (a lock, a busy resource)
  unavailable,    // a peer or resource cannot be reached now; worth retrying
  timed_out,      // a deadline passed; worth retrying
  closed,         // the other side or the channel has ended
};

std::string_view kind_name(ErrorKind kind);

// The kind an operating-system or library error code reads as.
ErrorKind kind_of(const std::error_code& ec);

// An error message plus the context lines wrapped around it. The chain is kept
// innermost first; printing puts the outermost line first. Adding context
// keeps the kind.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }
  Error(ErrorKind kind, std::string message) : kind_(kind) { chain_.push_back(std::move(message)); }

  template <typename... Args>
  static Error format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  static Error format(ErrorKind kind, fmt::format_string<Args...> f, Args&&... args) {
    return Error(kind, fmt::format(f, std::forward<Args>(args)...));
  }

  ErrorKind kind() const { return kind_; }
  // Unavailable and timed out: the same request may succeed later.
  bool is_retryable() const { return kind_ == ErrorKind::unavailable || kind_ == ErrorKind::timed_out; }
  // Re-classifies the error, e.g. where a caller knows better what a lower
  // layer's failure means for it.
  Error& with_kind(ErrorKind kind) & {
    kind_ = kind;
    return *this;
  }
  Error&& with_kind(ErrorKind kind) && {
    kind_ = kind;
    return std::move(*this);
  }

  // Wraps the error in one more line of context (it becomes the outermost).
  Error& context(std::string line) & {
    chain_.push_back(std::move(line));
    return *this;
  }
  Error&& context(std::string line) && {
    chain_.push_back(std::move(line));
    return std::move(*this);
  }

  // The outermost line.
  const std::string& message() const;
  // The innermost line (the original cause).
  const std::string& root_cause() const;
  // Every line, outermost first.
  std::vector<std::string> chain() const { return {chain_.rbegin(), chain_.rend()}; }
  // Every line joined by ": ", outermost first.
  std::string full() const;
  // The report a person reads: the outermost line; then, when there are
  // causes, an empty line, "Caused by:" and one line per cause, outermost
  // first. Two or more causes are numbered from 0 ("    0: ..."); a single
  // one is indented by four spaces. Further lines of a multi-line cause line
  // up under its text. No prefix, no trailing line break.
  std::string report() const;

  bool operator==(const Error& o) const = default;

 private:
  ErrorKind kind_ = ErrorKind::internal;
  std::vector<std::string> chain_;  // innermost first
};

// Carries an Error through code that reports failures by throwing (a task's
// body); the runtime turns it back into the Error it holds.
class ErrorException : public std::exception {
 public:
  explicit ErrorException(Error error) : error_(std::move(error)), what_(error_.full()) {}
  const Error& error() const noexcept { return error_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  Error error_;
  std::string what_;
};

// The Error an exception stands for: the one an ErrorException carries, an
// error code's kind and text for a std::system_error, else an internal error
// with the exception's text.
Error error_from(const std::exception_ptr& e);

template <typename T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, Error>);

 public:
  using value_type = T;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  template <typename U, typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                    !std::is_same_v<std::decay_t<U>, Error> &&
                                                    !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <typename U>
  T value_or(U&& fallback) const& { return ok() ? value() : static_cast<T>(std::forward<U>(fallback)); }

  Error& error() & { assert(!ok()); return std::get<1>(v_); }
  const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  // Adds a context line when this holds an error.
  Result&& context(std::string line) && {
    if (!ok()) std::get<1>(v_).context(std::move(line));
    return std::move(*this);
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  Error& error() & { assert(!ok()); return *error_; }
  const Error& error() const& { assert(!ok()); return *error_; }
  Error&& error() && { assert(!ok()); return std::move(*error_); }

  Result&& context(std::string line) && {
    if (error_) error_->context(std::move(line));
    return std::move(*this);
  }

 private:
  std::optional<Error> error_;
};

inline Result<void> ok() { return {}; }

}  // namespace qf

template <>
struct fmt::formatter<qf::Error> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename Ctx>
  auto format(const qf::Error& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", e.message());
  }
};

// Propagation in one line. QF_TRY_VOID(expr) returns the error of a
// Result<...> expression; QF_TRY(decl, expr) does the same and otherwise
// initialises (or assigns) `decl` with the value:
//   QF_TRY(auto tree, store.open_tree("locks"));
//   QF_TRY(current, tree.get(key));
// The QF_CO_ forms do the same with co_return inside a coroutine returning
// Task<Result<...>>. QF_TRY and QF_CO_TRY declare a hidden local, so they are
// statements, not expressions, and may not be the body of an unbraced if.
#define QF_TRY_VOID(expr)                                     \
  do {                                                        \
    auto qf_try_r_ = (expr);                                  \
    if (!qf_try_r_.ok()) return std::move(qf_try_r_).error(); \
  } while (0)

#define QF_CO_TRY_VOID(expr)                                     \
  do {                                                           \
    auto qf_try_r_ = (expr);                                     \
    if (!qf_try_r_.ok()) co_return std::move(qf_try_r_).error(); \
  } while (0)

#define QF_TRY_CONCAT_(a, b) a##b
#define QF_TRY_NAME_(line) QF_TRY_CONCAT_(qf_try_r_, line)
#define QF_TRY_IMPL_(ret, decl, expr, tmp)            \
  auto tmp = (expr);                                  \
  if (!tmp.ok()) ret std::move(tmp).error();          \
  decl = std::move(tmp).value()

#define QF_TRY(decl, expr) QF_TRY_IMPL_(return, decl, expr, QF_TRY_NAME_(__LINE__))
#define QF_CO_TRY(decl, expr) QF_TRY_IMPL_(co_return, decl, expr, QF_TRY_NAME_(__LINE__))
