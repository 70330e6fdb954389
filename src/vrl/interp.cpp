// The tree-walking interpreter. eval() returns false with ctx.error set (or
// ctx.aborted) when the expression fails; values are shared, so reading a
// path copies a handle, not the data.

#include "runtime/clock.hpp"
#include "vrl/function.hpp"
#include "vrl/program.hpp"
#include "vrl/render.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace qf::vrl {

// Follows the segments without copying anything. `out` then points into `root` and holds until
// that changes; on failure it is left untouched. With no segments the result is `root` itself.
bool get_path(const Value& root, const std::vector<PathSegment>& segs, const Value*& out) noexcept {
  const Value* cur = &root;
  for (const auto& s : segs) {
    if (s.is_index) {
      if (!cur->is_array()) return false;
      const auto& a = cur->as_array();
      std::int64_t i = s.index;
      // A negative index counts from the end: in an array of 3, -1 becomes 2, while -4 becomes -1
      // and is refused on the next line.
      if (i < 0) i += static_cast<std::int64_t>(a.size());
      if (i < 0 || static_cast<std::size_t>(i) >= a.size()) return false;
      cur = &a[static_cast<std::size_t>(i)];
    } else {
      if (!cur->is_object()) return false;
      cur = cur->as_object().find(s.field);
      if (cur == nullptr) return false;
    }
  }
  out = cur;
  return true;
}

namespace {

// Handles segment `i` of the path and recurses into the child, making what is missing on the way
// down. On the way back each container is told how its child's weight changed, which the size
// check in set_path depends on. `v` is passed by reference and moved from at the last step.
bool set_at(Ctx& ctx, Value& cur, const std::vector<PathSegment>& segs, std::size_t i, Value& v) {
  if (i == segs.size()) {
    cur = std::move(v);
    return true;
  }
  const auto& s = segs[i];
  if (s.is_index) {
    // Whatever stands in the way is replaced: if `.a` is 5, writing "x" to `.a[0]` makes it an
    // array holding just "x". The object branch does the same.
    if (!cur.is_array()) cur = Value::array();
    auto& a = cur.mut_array();
    std::int64_t idx = s.index;
    // Still negative after adding the size means before the first element: -3 in an array of 2
    // gives -1. Writing cannot grow an array at the front, so this fails.
    if (idx < 0) idx += static_cast<std::int64_t>(a.size());
    if (idx < 0) return ctx.fail("path index out of range");
    // Bounds what a single assignment can allocate, since the next line grows the array up to the
    // index. 1000000 itself is still accepted.
    if (static_cast<std::uint64_t>(idx) > 1'000'000) return ctx.fail("path index out of range");
    if (static_cast<std::size_t>(idx) >= a.size()) a.resize(static_cast<std::size_t>(idx) + 1);
    Value& child = a.at_mut(static_cast<std::size_t>(idx));
    // Must be read before the recursion, which changes the child in place; afterwards the old
    // weight is gone and the difference could not be reported.
    const std::uint64_t old = child.weight();
    if (!set_at(ctx, child, segs, i + 1, v)) return false;
    a.note_change(old, child);
    return true;
  }
  if (!cur.is_object()) cur = Value::object();
  auto& o = cur.mut_object();
  Value* child = o.find_mut(s.field);
  if (child == nullptr) {
    if (i + 1 == segs.size()) {
      // A new last field takes the value straight away.
      o.append_unique(SharedText(s.field), std::move(v));
      return true;
    }
    // A null holds the place of the missing middle field; the recursion then turns it into an
    // array or object, as the next segment asks. The second lookup is needed to get at the new
    // entry.
    o.append_unique(SharedText(s.field), Value());
    child = o.find_mut(s.field);
  }
  const std::uint64_t old = child->weight();
  if (!set_at(ctx, *child, segs, i + 1, v)) return false;
  o.note_change(old, *child);
  return true;
}

}  // namespace

bool set_path(Ctx& ctx, Value& root, const std::vector<PathSegment>& segs, Value v) {
  // Counts the value's own depth, one level for each segment and one more: a value of depth 2
  // written to `.a.b.c` counts as 6. Testing this before set_at leaves `root` unchanged on
  // refusal.
  if (v.depth() + segs.size() + 1 > kMaxValueDepth) return ctx.fail("value nests too deeply");
  if (v.weight() > kMaxValueWeight) return ctx.fail("value too large");
  if (!set_at(ctx, root, segs, 0, v)) return false;
  // The root may now hold the value next to shared copies of itself.
  if (root.weight() > kMaxValueWeight) {
    // The combined weight is known only once the value is in place, so the check follows the write
    // and the path is taken out again.
    Value dropped;
    remove_path(root, segs, dropped);
    return ctx.fail("value too large");
  }
  return true;
}

// Returns false for a path that does not exist, with `root` and `removed` untouched. An empty path
// moves the whole root out and leaves an empty object, so the root can still take fields.
bool remove_path(Value& root, const std::vector<PathSegment>& segs, Value& removed) {
  if (segs.empty()) {
    removed = std::move(root);
    root = Value::object();
    return true;
  }
  // Walk to the parent without copying shared containers that do not hold the path.
  const Value* probe = nullptr;
  // Having found the full path once, the walk below needs no checks: indexes are in range and
  // find_mut finds its field.
  if (!get_path(root, segs, probe)) return false;
  Value* cur = &root;
  for (std::size_t i = 0; i + 1 < segs.size(); ++i) {
    const auto& s = segs[i];
    if (s.is_index) {
      auto& a = cur->mut_array();
      std::int64_t idx = s.index;
      if (idx < 0) idx += static_cast<std::int64_t>(a.size());
      cur = &a.at_mut(static_cast<std::size_t>(idx));
    } else {
      cur = cur->mut_object().find_mut(segs[i].field);
    }
  }
  const auto& last = segs.back();
  if (last.is_index) {
    auto& a = cur->mut_array();
    std::int64_t idx = last.index;
    if (idx < 0) idx += static_cast<std::int64_t>(a.size());
    // Taken before the erase, which destroys the element.
    removed = a[static_cast<std::size_t>(idx)];
    a.erase(static_cast<std::size_t>(idx));
  } else {
    auto& o = cur->mut_object();
    removed = *o.find(last.field);
    o.erase(last.field);
  }
  return true;
}

// Both ends are optional. A division by zero has no function, because locate clears it, and reads
// "division by zero at " followed by the position.
std::string Ctx::full_error() const {
  std::string s;
  if (err_fn != nullptr) s = fmt::format("function call error for \"{}\": ", err_fn->name);
  s += message();
  if (err_node != nullptr) {
    s += " at ";
    s += position_text(source, err_node->pos);
  }
  return s;
}

namespace {

// Declared ahead because operands and call arguments are evaluated by functions that eval itself
// calls.
bool eval(const Node& n, Ctx& ctx, Value& out);

// Picks the value a path starts from. A variable's slot indexes the run's locals, so it must be
// below the count the Program was built with.
Value& root_of(const Node& n, Ctx& ctx) {
  if (n.kind == NodeKind::variable) return ctx.locals[n.slot];
  return n.metadata ? *ctx.metadata : *ctx.target;
}

// set_path reports a failure without a place in the source, so callers pass it through at() with
// their own node.
bool assign_to(const Node& lhs, Ctx& ctx, Value v) {
  return set_path(ctx, root_of(lhs, ctx), lhs.segments, std::move(v));
}

// Fails at a given node and clears the function, so that an operator's error is not reported as a
// function call error.
bool locate(const Node& n, Ctx& ctx, std::string msg) {
  ctx.fail(std::move(msg));
  ctx.err_node = &n;
  ctx.err_fn = nullptr;
  return false;
}

// Keeps the pointer and not a copy, so the message must outlive the run, as a string literal does.
bool locate(const Node& n, Ctx& ctx, const char* msg) {
  ctx.fail(msg);
  ctx.err_node = &n;
  ctx.err_fn = nullptr;
  return false;
}

// A failure below `n` that has no place yet gets n's.
bool at(const Node& n, Ctx& ctx) {
  if (ctx.err_node == nullptr) ctx.err_node = &n;
  return false;
}

// Returns -1, 0 or 1, or 2 when a NaN is involved; `ok` is false for kinds that have no common
// order. Two integers are compared as such because doubles would merge large neighbours:
// 9007199254740993 and 9007199254740992 are the same double.
int compare_order(const Value& a, const Value& b, bool& ok) {
  ok = true;
  if (a.is_int() && b.is_int()) return a.as_int() < b.as_int() ? -1 : a.as_int() > b.as_int() ? 1 : 0;
  if (a.is_number() && b.is_number()) {
    const double x = a.as_number(), y = b.as_number();
    if (std::isnan(x) || std::isnan(y)) return 2;  // unordered: every comparison false
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.is_bytes() && b.is_bytes()) {
    // Plain byte order, without regard to language or numbers: "Z" comes before "a", and "10"
    // before "9".
    const int c = a.as_view().compare(b.as_view());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  if (a.is_timestamp() && b.is_timestamp()) {
    return a.as_timestamp().ns < b.as_timestamp().ns ? -1 : a.as_timestamp().ns > b.as_timestamp().ns ? 1 : 0;
  }
  ok = false;
  return 0;
}

// The order of the cases matters: texts are joined before the number check would refuse them, and
// division is handled before the integer branch, so two integers never divide as integers.
bool arith(const Node& n, Ctx& ctx, const Value& a, const Value& b, Value& out) {
  if (n.op == BinOp::add && a.is_bytes() && b.is_bytes()) {
    // Tested before the text is built, so that an oversized result costs no allocation.
    if (a.as_view().size() + b.as_view().size() > kMaxTextBytes) return locate(n, ctx, "text too long");
    std::string s;
    s.reserve(a.as_view().size() + b.as_view().size());
    s += a.as_view();
    s += b.as_view();
    out = Value(SharedText(s));
    return true;
  }
  if (!a.is_number() || !b.is_number()) {
    return locate(n, ctx, fmt::format("can't apply arithmetic to {} and {}", kind_name(a.kind()), kind_name(b.kind())));
  }
  // Gives a float even for two integers: 7 / 2 is 3.5 and 6 / 3 is 2.0. The zero test also catches
  // -0.0.
  if (n.op == BinOp::div) {
    const double d = b.as_number();
    if (d == 0) return locate(n, ctx, "division by zero");
    out = Value(a.as_number() / d);
    return true;
  }
  if (a.is_int() && b.is_int()) {
    const std::int64_t x = a.as_int(), y = b.as_int();
    std::int64_t r = 0;
    switch (n.op) {
      // Signed overflow is undefined in C++, so these builtins report it and the program gets an
      // error instead of a wrapped number.
      case BinOp::add: if (__builtin_add_overflow(x, y, &r)) return locate(n, ctx, "integer overflow"); break;
      case BinOp::sub: if (__builtin_sub_overflow(x, y, &r)) return locate(n, ctx, "integer overflow"); break;
      case BinOp::mul: if (__builtin_mul_overflow(x, y, &r)) return locate(n, ctx, "integer overflow"); break;
      case BinOp::rem:
        if (y == 0) return locate(n, ctx, "remainder by zero");
        // The smallest integer % -1 overflows in C++ although the remainder is 0, as it is for any
        // x, so that divisor is answered without dividing.
        r = (y == -1) ? 0 : x % y;
        break;
      default: break;
    }
    out = Value(r);
    return true;
  }
  const double x = a.as_number(), y = b.as_number();
  switch (n.op) {
    case BinOp::add: out = Value(x + y); break;
    case BinOp::sub: out = Value(x - y); break;
    case BinOp::mul: out = Value(x * y); break;
    case BinOp::rem:
      if (y == 0) return locate(n, ctx, "remainder by zero");
      // The result takes the sign of the left operand, as with integers: -7.5 % 2 is -1.5.
      out = Value(std::fmod(x, y));
      break;
    default: break;
  }
  return true;
}

// Reads a path operand without evaluating it into a temporary.
const Value* peek_operand(const Node& n, Ctx& ctx, Value& tmp, bool& ok) {
  // A literal is handed out straight from the tree, where it lives as long as the program.
  if (n.kind == NodeKind::literal) {
    ok = true;
    return &n.lit;
  }
  if (n.kind == NodeKind::target || n.kind == NodeKind::variable) {
    ok = true;
    const Value* p = nullptr;
    // A missing path reads as null, and the caller needs an address to look at; one shared null
    // serves for that.
    static const Value kNull;
    return get_path(root_of(n, ctx), n.segments, p) ? p : &kNull;
  }
  ok = eval(n, ctx, tmp);
  return &tmp;
}

// `&&` and `||` come first because they may skip the right operand; the other operators need both
// sides before they start.
bool binary(const Node& n, Ctx& ctx, Value& out) {
  if (n.op == BinOp::and_ || n.op == BinOp::or_) {
    Value l;
    if (!eval(*n.kids[0], ctx, l)) return false;
    // Null and false are the falsy values; 0 and an empty text count as true.
    const bool falsy = l.is_null() || (l.is_bool() && !l.as_bool());
    if (n.op == BinOp::or_) {
      if (!falsy) {
        // `||` yields the operand itself and not a boolean: null || "x" is "x", and 0 || 1 is 0.
        out = std::move(l);
        return true;
      }
      return eval(*n.kids[1], ctx, out);
    }
    // Unlike `||`, this takes only booleans and null. The right side is checked just when it is
    // evaluated, so false && 5 is false while true && 5 fails.
    if (!l.is_bool() && !l.is_null()) return locate(n, ctx, fmt::format("`&&` needs booleans, got {}", kind_name(l.kind())));
    if (falsy) {
      out = Value(false);
      return true;
    }
    Value r;
    if (!eval(*n.kids[1], ctx, r)) return false;
    if (!r.is_bool() && !r.is_null()) return locate(n, ctx, fmt::format("`&&` needs booleans, got {}", kind_name(r.kind())));
    out = Value(r.is_true());
    return true;
  }
  Value lt, rt;
  bool ok = false;
  const Value* l = peek_operand(*n.kids[0], ctx, lt, ok);
  if (!ok) return false;
  const Value* r = peek_operand(*n.kids[1], ctx, rt, ok);
  if (!ok) return false;
  switch (n.op) {
    // Equality accepts any two kinds, whereas the ordering operators below fail on kinds that
    // compare_order cannot rank.
    case BinOp::eq: out = Value(*l == *r); return true;
    case BinOp::ne: out = Value(!(*l == *r)); return true;
    case BinOp::lt: case BinOp::le: case BinOp::gt: case BinOp::ge: {
      bool cmp_ok = false;
      const int c = compare_order(*l, *r, cmp_ok);
      if (!cmp_ok) {
        return locate(n, ctx, fmt::format("can't compare {} with {}", kind_name(l->kind()), kind_name(r->kind())));
      }
      bool res = false;
      // The 2 for NaN must not reach the switch, where `>` and `>=` would take it for greater.
      // `res` stays false for all four operators.
      if (c != 2) {
        switch (n.op) {
          case BinOp::lt: res = c < 0; break;
          case BinOp::le: res = c <= 0; break;
          case BinOp::gt: res = c > 0; break;
          default: res = c >= 0; break;
        }
      }
      out = Value(res);
      return true;
    }
    default: return arith(n, ctx, *l, *r, out);
  }
}

// Evaluates the arguments in parameter order, checks their kinds, runs the function and checks the
// size of its result. `vals` has kMaxParams slots, so a function in the table must not declare
// more parameters.
bool call(const Node& n, Ctx& ctx, Value& out) {
  const FunctionDef& fn = *n.fn;
  Value vals[kMaxParams];
  Args args{vals, 0, n.state.get(), &n};
  for (std::size_t i = 0; i < fn.params.size(); ++i) {
    const Node* a = n.kids[i].get();
    if (a == nullptr) continue;
    const Param& p = fn.params[i];
    // Bit i marks parameter i: with the first and third of three given, `present` is 5.
    args.present |= 1U << i;
    if (p.path) continue;  // the function reads the node
    if (!eval(*a, ctx, vals[i])) return false;
    if ((bit(vals[i].kind()) & p.kinds) == 0) {
      // A null passed for an optional parameter that does not accept null counts as not given. For
      // a required one it is a kind error.
      if (vals[i].is_null() && !p.required) {
        args.present &= ~(1U << i);
        continue;
      }
      locate(n, ctx, fmt::format("argument `{}` must be {}, got {}", p.name, kind_set_text(p.kinds),
                                 kind_name(vals[i].kind())));
      ctx.err_fn = &fn;
      return false;
    }
  }
  if (!fn.impl(ctx, args, out)) {
    // An abort carries no position or function, so it passes up as it is. Other failures were
    // recorded by the function without a place, which is added here.
    if (ctx.aborted) return false;
    ctx.err_node = &n;
    ctx.err_fn = &fn;
    return false;
  }
  // Checked here once for the whole function table, so no implementation has to enforce the limits
  // on what it returns.
  if (!out.bounded()) return locate(n, ctx, out.depth() > kMaxValueDepth ? "value nests too deeply" : "value too large");
  return true;
}

bool eval(const Node& n, Ctx& ctx, Value& out) {
  switch (n.kind) {
    case NodeKind::literal: out = n.lit; return true;
    case NodeKind::target:
    case NodeKind::variable: {
      // Metadata that nothing has been assigned to is still null, but read as a whole it shows as
      // an empty object.
      if (n.metadata && n.segments.empty() && ctx.metadata->is_null()) {
        out = Value::object();
        return true;
      }
      const Value* p = nullptr;
      if (get_path(root_of(n, ctx), n.segments, p)) {
        out = *p;
      } else {
        // A missing path is not an error; it reads as null.
        out = Value();
      }
      return true;
    }
    case NodeKind::array: {
      std::vector<Value> items(n.kids.size());
      for (std::size_t i = 0; i < n.kids.size(); ++i) {
        if (!eval(*n.kids[i], ctx, items[i])) return false;
      }
      out = Value::array(std::move(items));
      // The elements may each be within the limits and their container beyond them, so the
      // finished array is checked as well.
      if (!out.bounded()) return locate(n, ctx, out.depth() > kMaxValueDepth ? "value nests too deeply" : "value too large");
      return true;
    }
    case NodeKind::object: {
      Value o = Value::object();
      auto& m = o.mut_object();
      m.reserve(n.kids.size());
      for (std::size_t i = 0; i < n.kids.size(); ++i) {
        Value v;
        if (!eval(*n.kids[i], ctx, v)) return false;
        // insert and not append_unique, because a literal may name the same key twice; the later
        // value then replaces the earlier one.
        m.insert(SharedText(n.keys[i]), std::move(v));
      }
      if (!o.bounded()) return locate(n, ctx, o.depth() > kMaxValueDepth ? "value nests too deeply" : "value too large");
      out = std::move(o);
      return true;
    }
    case NodeKind::assign: {
      Value v;
      if (!eval(*n.kids[1], ctx, v)) return false;
      // The assignment has a value too, the one assigned, so it is copied before the move on the
      // next line.
      out = v;
      if (!assign_to(*n.kids[0], ctx, std::move(v))) return at(n, ctx);
      return true;
    }
    case NodeKind::assign_err: {
      // The children are the target for the value, the target for the error and the expression.
      // Success writes the value and a null error; failure writes null and the error text, and the
      // node itself succeeds with null.
      Value v;
      if (eval(*n.kids[2], ctx, v)) {
        out = v;
        if (!assign_to(*n.kids[0], ctx, std::move(v)) || !assign_to(*n.kids[1], ctx, Value())) return at(n, ctx);
        return true;
      }
      if (ctx.aborted) return false;
      // The text has to be built before clear_error wipes the node and function it is made from.
      // Without the clearing, a later failure would keep the old position, since at() does not
      // replace one.
      Value msg(SharedText(ctx.full_error()));
      ctx.clear_error();
      out = Value();
      if (!assign_to(*n.kids[0], ctx, Value()) || !assign_to(*n.kids[1], ctx, std::move(msg))) return at(n, ctx);
      return true;
    }
    case NodeKind::block: {
      // The block's value is that of its last expression; the first failure ends it.
      for (const auto& k : n.kids) {
        // Drop the previous result first, so that it does not keep a
        // container shared and force a copy when the next one changes it.
        out = Value();
        if (!eval(*k, ctx, out)) return false;
      }
      return true;
    }
    case NodeKind::if_: {
      Value c;
      if (!eval(*n.kids[0], ctx, c)) return false;
      if (!c.is_bool() && !c.is_null()) {
        // Null counts as false, other kinds are refused. The error points at the condition rather
        // than the whole `if`.
        return locate(*n.kids[0], ctx, fmt::format("if condition must be a boolean, got {}", kind_name(c.kind())));
      }
      if (c.is_true()) return eval(*n.kids[1], ctx, out);
      if (n.kids.size() > 2) return eval(*n.kids[2], ctx, out);
      out = Value();
      return true;
    }
    case NodeKind::not_: {
      Value v;
      if (!eval(*n.kids[0], ctx, v)) return false;
      // Stricter than `if` and `&&`: null is refused here as well.
      if (!v.is_bool()) return locate(n, ctx, fmt::format("`!` needs a boolean, got {}", kind_name(v.kind())));
      out = Value(!v.as_bool());
      return true;
    }
    case NodeKind::neg: {
      Value v;
      if (!eval(*n.kids[0], ctx, v)) return false;
      if (v.is_int()) {
        // The smallest integer has no positive counterpart in 64 bits, so negating it would
        // overflow.
        if (v.as_int() == std::numeric_limits<std::int64_t>::min()) return locate(n, ctx, "integer overflow");
        out = Value(-v.as_int());
      } else if (v.is_float()) {
        out = Value(-v.as_float());
      } else {
        return locate(n, ctx, fmt::format("`-` needs a number, got {}", kind_name(v.kind())));
      }
      return true;
    }
    case NodeKind::binary: return binary(n, ctx, out);
    case NodeKind::coalesce: {
      // The right side runs only when the left one fails. Null is a value and no failure, so it is
      // kept. An abort is not caught, and the old error is cleared so that it cannot mix with one
      // from the right side.
      if (eval(*n.kids[0], ctx, out)) return true;
      if (ctx.aborted) return false;
      ctx.clear_error();
      return eval(*n.kids[1], ctx, out);
    }
    case NodeKind::call: return call(n, ctx, out);
    case NodeKind::abort: {
      std::string msg = "aborted";
      if (!n.kids.empty()) {
        Value m;
        if (!eval(*n.kids[0], ctx, m)) return false;
        msg += ": ";
        append_display(msg, m);
      }
      ctx.aborted = true;
      ctx.fail(std::move(msg));
      ctx.err_node = nullptr;
      ctx.err_fn = nullptr;
      return false;
    }
  }
  return ctx.fail("unknown expression");
}

}  // namespace

namespace {

// Heights are bounded by the parser, so this recursion is too.
void collect_fields(const Node& n, EventFields& out) {
  if (out.all) return;
  if (n.kind == NodeKind::target && !n.metadata) {
    // Reading the whole event, or indexing it as an array, cannot be narrowed to names, so every
    // field is needed.
    if (n.segments.empty() || n.segments.front().is_index) {
      out.all = true;
      return;
    }
    // The first segment is enough, as fields are fetched whole: `.a.b` records "a". Assigned paths
    // are children as well and are counted too.
    out.names.push_back(n.segments.front().field);
  }
  for (const auto& k : n.kids) {
    // An optional argument that was left out is a null child.
    if (k) collect_fields(*k, out);
  }
}

// EventFields::contains searches by halves and needs the order; to_remap_value needs the names to
// be distinct.
void sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

bool EventFields::contains(std::string_view name) const noexcept {
  // `names` must be sorted, which the Program constructor and merge see to. The transparent
  // std::less compares with the view directly, without building a string.
  return all || std::binary_search(names.begin(), names.end(), name, std::less<>());
}

// When either side needs all fields, the names no longer matter and are dropped; otherwise the
// joined list is sorted again.
void EventFields::merge(const EventFields& other) {
  if (all || other.all) {
    all = true;
    names.clear();
    return;
  }
  names.insert(names.end(), other.names.begin(), other.names.end());
  sort_unique(names);
}

Program::Program(std::shared_ptr<Node> root, std::size_t locals, std::string source)
    : root_(std::move(root)), locals_(locals), source_(std::move(source)) {
  // Done once here, so `root` must not be null. Names gathered before the walk met a whole-event
  // read are cleared below.
  collect_fields(*root_, fields_);
  if (fields_.all) {
    fields_.names.clear();
  } else {
    sort_unique(fields_.names);
  }
}

Program::~Program() = default;

std::int64_t Ctx::now_ns() const {
  // Without a time source the system clock, read directly: the language
  // links nothing of the runtime's timers.
  const auto now = time != nullptr ? time->system_now() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
}

// Metadata the program writes is discarded on return; the overload that takes it lets the caller
// keep it.
RunResult Program::run(Value& target) const {
  // Metadata starts empty; it becomes an object on its first assignment.
  Value meta;
  return run(target, meta);
}

RunResult Program::run(Value& target, Value& metadata, const runtime::TimeSource& time) const {
  return run_with(target, metadata, &time);
}

RunResult Program::run(Value& target, Value& metadata) const { return run_with(target, metadata, nullptr); }

// The run's state lives in local variables and the Program stays unchanged. Assignments go
// straight into `target`, so those made before a failure remain in it.
RunResult Program::run_with(Value& target, Value& metadata, const runtime::TimeSource* time) const {
  Ctx ctx;
  ctx.time = time;
  ctx.target = &target;
  ctx.metadata = &metadata;
  ctx.source = source_;
  Value small[8];
  std::vector<Value> big;
  // Up to 8 variables live on the stack; with 9 or more the vector is sized first and not resized
  // later, so the pointer into it stays valid.
  if (locals_ <= 8) {
    ctx.locals = small;
  } else {
    big.resize(locals_);
    ctx.locals = big.data();
  }
  Value out;
  if (eval(*root_, ctx, out)) return out;
  RunError e;
  e.kind = ctx.aborted ? RunError::Kind::aborted : RunError::Kind::failed;
  // An abort gives its message alone, while a failure gets the function name and position where
  // they are known.
  e.message = ctx.aborted ? std::string(ctx.message()) : ctx.full_error();
  return e;
}

}  // namespace qf::vrl
