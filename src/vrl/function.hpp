#pragma once
// The interface between the interpreter and the standard functions.

#include "vrl/ast.hpp"
#include "vrl/value.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qf::runtime {
class TimeSource;
}

namespace qf::vrl {

// State of one run.
struct Ctx {
  Value* target = nullptr;
  Value* metadata = nullptr;
  Value* locals = nullptr;
  std::string_view source;
  const runtime::TimeSource* time = nullptr;  // null: the system clock
  bool aborted = false;

  // Nanoseconds since the epoch on the run's wall clock.
  std::int64_t now_ns() const;

  // Records a failure; the interpreter notes where it happened and builds
  // the full text only when someone reads it (an error caught by `??`
  // costs no formatting).
  bool fail(std::string msg) {
    error = std::move(msg);
    error_lit = nullptr;
    return false;
  }
  bool fail(const char* msg) {
    error_lit = msg;
    return false;
  }
  std::string_view message() const noexcept { return error_lit != nullptr ? std::string_view(error_lit) : error; }
  void clear_error() noexcept {
    error.clear();
    error_lit = nullptr;
    err_node = nullptr;
    err_fn = nullptr;
  }
  // "function call error for "f": message at line 1, column 5"
  std::string full_error() const;

  std::string error;
  const char* error_lit = nullptr;
  const Node* err_node = nullptr;
  const FunctionDef* err_fn = nullptr;
};

// What a function keeps from compilation (a compiled pattern and the like).
struct FunctionState {
  virtual ~FunctionState() = default;
};

// Arguments in parameter order. An absent optional argument is not present.
struct Args {
  Value* v;
  std::uint32_t present;
  const FunctionState* state;
  const Node* call;

  bool has(std::size_t i) const noexcept { return (present >> i) & 1U; }
  const Value& operator[](std::size_t i) const noexcept { return v[i]; }
  Value& mut(std::size_t i) noexcept { return v[i]; }
  template <typename S>
  const S& st() const noexcept { return static_cast<const S&>(*state); }
};

using FnImpl = bool (*)(Ctx&, Args&, Value& out);

struct Param {
  const char* name;
  KindSet kinds;
  bool required = true;
  // Must be written as a literal (a regular expression, a pattern text):
  // compiled once with the program.
  bool literal = false;
  // Takes the path itself rather than its value (del, exists).
  bool path = false;
};

// Compile-time hook: checks literal arguments and prepares state. Returns
// an error text, or empty when the call is fine.
struct CompileArgs {
  const Node& call;
  std::vector<const Node*> args;  // in parameter order; null when absent
  std::shared_ptr<const FunctionState> state;
};
using FnCompile = std::string (*)(CompileArgs&);

struct FunctionDef {
  std::string_view name;
  std::vector<Param> params;
  KindSet ret = kAny;  // every kind the function may return
  bool fallible = false;
  FnImpl impl = nullptr;
  FnCompile compile = nullptr;
  // Bit i: the call can also fail when optional parameter i is given (a
  // charset or unit the function may refuse).
  std::uint32_t fallible_with = 0;
};

inline constexpr std::size_t kMaxParams = 8;

// The standard function table.
const FunctionDef* find_function(std::string_view name);
const std::vector<FunctionDef>& all_functions();

// Parts of the table, one per stdlib file.
void add_type_functions(std::vector<FunctionDef>& t);
void add_string_functions(std::vector<FunctionDef>& t);
void add_regex_functions(std::vector<FunctionDef>& t);
void add_parse_functions(std::vector<FunctionDef>& t);
void add_codec_functions(std::vector<FunctionDef>& t);
void add_collection_functions(std::vector<FunctionDef>& t);
void add_time_functions(std::vector<FunctionDef>& t);
void add_net_functions(std::vector<FunctionDef>& t);
void add_grok_function(std::vector<FunctionDef>& t);

// Shared by the interpreter and functions.
bool get_path(const Value& root, const std::vector<PathSegment>& segs, const Value*& out) noexcept;
bool set_path(Ctx& ctx, Value& root, const std::vector<PathSegment>& segs, Value v);
bool remove_path(Value& root, const std::vector<PathSegment>& segs, Value& removed);
// Lossless text of a value for to_string(): texts as they are.
bool to_string_value(const Value& v, Value& out);

}  // namespace qf::vrl
