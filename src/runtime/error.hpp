#pragma once
// Error values with a chain of context lines, and Result<T>.

#include <fmt/core.h>

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qf {

// An error message plus the context lines wrapped around it. The chain is kept
// innermost first; printing puts the outermost line first.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  template <typename... Args>
  static Error format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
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
  // "Error: " followed by the outermost line and then each cause on its own line.
  std::string report() const;

  bool operator==(const Error& o) const = default;

 private:
  std::vector<std::string> chain_;  // innermost first
};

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

// Propagates an error from an expression returning Result<...>.
#define QF_TRY_VOID(expr)                              \
  do {                                                 \
    auto qf_try_r_ = (expr);                           \
    if (!qf_try_r_.ok()) return std::move(qf_try_r_).error(); \
  } while (0)
