#pragma once
// Compiling and running programs of the event-processing language.
//
//   auto compiled = vrl::compile(".severity = \"high\"\ntrue");
//   if (!compiled) ... compiled.error().message() names the position
//   vrl::Value target = vrl::to_remap_value(event);
//   auto result = compiled->program->run(target);
//   result.ok() ? result.value() : result.error().message
//
// A compiled program is immutable and may run on many threads at once.
// Programs are sandboxed: the standard functions touch no file, network,
// process or environment.

#include "runtime/error.hpp"
#include "vrl/value.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace qf::runtime {
class TimeSource;
}
#include <vector>

namespace qf::vrl {

struct Node;

// Why a run ended without a value. An abort has its own kind; its text
// says "aborted". Other error texts carry no event data.
struct RunError {
  enum class Kind { failed, aborted };
  Kind kind = Kind::failed;
  std::string message;

  bool is_abort() const noexcept { return kind == Kind::aborted; }
  Error to_error() const { return Error(ErrorKind::invalid_input, message); }
};

class [[nodiscard]] RunResult {
 public:
  RunResult(Value v) : v_(std::in_place_index<0>, std::move(v)) {}         // NOLINT
  RunResult(RunError e) : v_(std::in_place_index<1>, std::move(e)) {}      // NOLINT
  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  const Value& value() const& { return std::get<0>(v_); }
  Value&& value() && { return std::get<0>(std::move(v_)); }
  const RunError& error() const& { return std::get<1>(v_); }
  // Only the boolean true makes a condition hold.
  bool holds() const noexcept { return ok() && std::get<0>(v_).is_true(); }

 private:
  std::variant<Value, RunError> v_;
};

// The top-level fields of the event a program can reach. `all` when it may
// touch the event as a whole (`.` itself, an index at the root), else the
// sorted names of the fields its paths start with. A caller that only reads
// the result (a condition, a key) may then build the event's value with
// those fields alone.
struct EventFields {
  bool all = false;
  std::vector<std::string> names;

  bool contains(std::string_view name) const noexcept;
  void merge(const EventFields& other);
  static EventFields everything() { return EventFields{true, {}}; }
};

class Program {
 public:
  Program(std::shared_ptr<Node> root, std::size_t locals, std::string source);
  ~Program();

  // Runs on `target` (changed in place) with an empty metadata object.
  // The result is the value of the last expression.
  RunResult run(Value& target) const;
  RunResult run(Value& target, Value& metadata) const;
  // With the wall clock that now() and dates without a year read (tests
  // drive it by hand); the others use the real one.
  RunResult run(Value& target, Value& metadata, const runtime::TimeSource& time) const;

  const std::string& source() const noexcept { return source_; }
  const EventFields& fields() const noexcept { return fields_; }

 private:
  RunResult run_with(Value& target, Value& metadata, const runtime::TimeSource* time) const;

  std::shared_ptr<Node> root_;
  EventFields fields_;
  std::size_t locals_;
  std::string source_;
};

struct Compiled {
  std::shared_ptr<const Program> program;
  std::vector<std::string> warnings;  // each with its position
  // Every kind the value of the program's last expression may have.
  KindSet result_kinds = kAny;

  // The warnings as one line: "w1; w2".
  std::string warnings_text() const;
};

// Parses, resolves functions against the standard table and checks what is
// known before running. An error names the position ("line 1, column 5: ...").
Result<Compiled> compile(std::string_view source);

}  // namespace qf::vrl
