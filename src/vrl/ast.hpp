#pragma once
// Syntax tree of a program. The parser builds it; the compiler resolves
// names, checks types and fills in what the interpreter needs.

#include "vrl/lexer.hpp"
#include "vrl/value.hpp"

#include <memory>
#include <string>
#include <vector>

namespace qf::vrl {

struct FunctionDef;
struct FunctionState;

enum class NodeKind : std::uint8_t {
  literal,     // lit
  array,       // kids: elements
  object,      // kids: values, keys: names
  target,      // path on the event (metadata: on %), segments
  variable,    // name, slot, segments
  assign,      // kids[0] = lhs (target or variable), kids[1] = value
  assign_err,  // kids[0] = ok lhs, kids[1] = err lhs, kids[2] = value
  block,       // kids: expressions
  if_,         // kids[0] = cond, kids[1] = then, optional kids[2] = else
  not_,        // kids[0]
  neg,         // kids[0]
  binary,      // op, kids[0], kids[1]
  coalesce,    // kids[0] ?? kids[1]
  call,        // name, kids: arguments in parameter order (null when absent), bang
  abort,       // optional kids[0]: message
};

enum class BinOp : std::uint8_t { add, sub, mul, div, rem, eq, ne, lt, le, gt, ge, and_, or_ };

struct Node {
  NodeKind kind = NodeKind::literal;
  Position pos;
  std::vector<std::unique_ptr<Node>> kids;

  Value lit;
  std::vector<std::string> keys;  // object literal keys; call: argument names as written ("" positional)
  std::vector<PathSegment> segments;
  std::string name;
  bool metadata = false;
  bool bang = false;
  BinOp op = BinOp::add;
  int slot = -1;
  std::uint32_t height = 1;  // of the subtree, bounded by the parser

  // Filled by the compiler.
  const FunctionDef* fn = nullptr;
  std::shared_ptr<const FunctionState> state;
  KindSet type = kAny;
  bool fallible = false;  // may end in an error that is not an abort
};

using NodePtr = std::unique_ptr<Node>;

// Parses a program into a block node, or an error with its position.
// Nesting deeper than kMaxNesting is an error, never a deep recursion.
inline constexpr int kMaxNesting = 256;
// Operators in one chain such as `a || b || c`.
inline constexpr int kMaxChain = 2000;
// Height of any expression tree, so that compiling and running it never
// recurse deeper than this.
inline constexpr std::uint32_t kMaxHeight = 3000;
Result<NodePtr> parse_program(std::string_view source);

}  // namespace qf::vrl
