#pragma once
// Reading errors of configuration records.

#include "config/serde/node.hpp"

#include <fmt/core.h>

#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace qf::config::serde {

// Thrown inside the readers (never across a module boundary); the public
// read functions turn it into a qf::Error.
class ReadError : public std::exception {
 public:
  ReadError(std::string message, Mark mark) : message_(std::move(message)), mark_(mark) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  const Mark& mark() const { return mark_; }
  // The dotted path of keys to the offending value (YAML only), outermost first.
  std::vector<std::string> path;

 private:
  std::string message_;
  Mark mark_;
};

// What a reader found, as error texts name it: "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "unit value", "null",
// "sequence", "map". While a secret is read (SecretRead), a text or a number
// is named by its kind alone: "string \"***\"", "integer `***`".
std::string unexpected(const Node& n);

// Marks the reading of a secret value (a password, a key, a header value) on
// this thread for as long as it lives, so that no error text quotes it.
class SecretRead {
 public:
  SecretRead();
  ~SecretRead();
  SecretRead(const SecretRead&) = delete;
  SecretRead& operator=(const SecretRead&) = delete;
  static bool active();
};

[[noreturn]] void fail(const Node& at, std::string message);
[[noreturn]] void invalid_type(const Node& found, std::string_view expected);
[[noreturn]] void invalid_value(const Node& found, std::string_view expected);
[[noreturn]] void invalid_length(const Node& at, size_t length, std::string_view expected);
[[noreturn]] void duplicate_field(const Node& at, std::string_view key);
[[noreturn]] void missing_field(const Node& at, std::string_view key);
// `names` are the accepted names; the text lists them as serde-style
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
[[noreturn]] void unknown_variant(const Node& at, std::string_view name, const std::vector<std::string>& names);
std::string one_of(const std::vector<std::string>& names);

// Rust-style debug quoting of a text: "a\"b\n".
std::string quoted(std::string_view text);

}  // namespace qf::config::serde
