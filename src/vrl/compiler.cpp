// Resolves names, compiles literals, maps call arguments to parameters and
// checks the types that are known before a run.

#include "vrl/function.hpp"
#include "vrl/program.hpp"
#include "vrl/render.hpp"
#include "vrl/time_util.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <optional>
#include <unordered_map>
#include <vector>

namespace qf::vrl {

namespace {

constexpr KindSet kNull = bit(Kind::null);
constexpr KindSet kText = bit(Kind::bytes);

// Variables past this many keep "any": the states copied at every branch
// stay small however many variables a program has.
constexpr std::size_t kTrackedLocals = 512;

// Kinds of each variable by slot at one point of the program. A slot past
// the end has not been assigned on the way there, so it holds null.
using Env = std::vector<KindSet>;

void join_into(Env& to, const Env& from) {
  if (to.size() < from.size()) to.resize(from.size(), kNull);
  for (std::size_t i = 0; i < to.size(); ++i) to[i] |= i < from.size() ? from[i] : kNull;
}

void join_into(std::optional<Env>& to, const Env& from) {
  if (to) {
    join_into(*to, from);
  } else {
    to = from;
  }
}

// What `+`, `-`, `*` and `%` give for numbers of these kinds.
KindSet number_result(KindSet l, KindSet r) {
  KindSet t = 0;
  if ((l & bit(Kind::integer)) && (r & bit(Kind::integer))) t |= bit(Kind::integer);
  if (((l & bit(Kind::floating)) && (r & kNumber)) || ((r & bit(Kind::floating)) && (l & kNumber))) {
    t |= bit(Kind::floating);
  }
  return t;
}

// Types flow in the order a run evaluates: each variable has the kinds it
// may hold at that point, branches join their states, and a handler (`??`,
// `v, err = ...`) resumes from every state its guarded side may have failed
// in. Event fields and metadata are "any".
class Compiler {
 public:
  explicit Compiler(std::string_view src) : src_(src) {}

  bool run(Node& root) { return node(root, false); }

  std::vector<std::string> warnings;
  std::size_t locals = 0;

  Error error() const {
    return Error(ErrorKind::invalid_input, fmt::format("{}: {}", position_text(src_, err_pos_), err_));
  }

 private:
  bool fail(const Node& n, std::string msg) {
    err_ = std::move(msg);
    err_pos_ = n.pos;
    return false;
  }
  void warn(const Node& n, std::string msg) {
    warnings.push_back(fmt::format("{}: {}", position_text(src_, n.pos), msg));
  }

  int slot_of(const std::string& name, bool define) {
    auto it = vars_.find(name);
    if (it != vars_.end()) return it->second;
    if (!define) return -1;
    const int s = static_cast<int>(locals++);
    vars_.emplace(name, s);
    return s;
  }

  KindSet var_kinds(int slot) const {
    const auto i = static_cast<std::size_t>(slot);
    if (i >= kTrackedLocals) return kAny;
    return i < env_.size() ? env_[i] : kNull;
  }

  void set_var(int slot, KindSet k) {
    const auto i = static_cast<std::size_t>(slot);
    if (i >= kTrackedLocals) return;
    if (env_.size() <= i) env_.resize(i + 1, kNull);
    env_[i] = k;
    // A failure after this point leaves the variable so.
    if (!resume_.empty()) join_into(resume_.back(), env_);
  }

  // What assigning a value of kinds `k` to `lhs` leaves in its variable: a
  // path below the variable makes it an object or array first.
  void assigned(const Node& lhs, KindSet k) {
    if (lhs.kind != NodeKind::variable) return;
    if (lhs.segments.empty()) {
      set_var(lhs.slot, k);
    } else {
      set_var(lhs.slot, bit(lhs.segments.front().is_index ? Kind::array : Kind::object));
    }
  }

  // Compiles the guarded side of a handler. `failed` gets every state the
  // handler may resume from: the one before, and each one an assignment
  // inside left behind.
  bool guarded(Node& n, Env& failed) {
    failed = env_;
    resume_.emplace_back();
    const bool ok = node(n, true);
    std::optional<Env> states = std::move(resume_.back());
    resume_.pop_back();
    if (states) {
      join_into(failed, *states);
      // Whatever resumes from them may fail in turn, back to an outer handler.
      if (!resume_.empty()) join_into(resume_.back(), *states);
    }
    return ok;
  }

  // `handled`: an error of this node is caught by an enclosing ?? or
  // error-capturing assignment.
  bool node(Node& n, bool handled) {
    switch (n.kind) {
      case NodeKind::literal: return literal(n);
      case NodeKind::array:
      case NodeKind::object:
        for (auto& k : n.kids) {
          if (!node(*k, handled)) return false;
          n.fallible = n.fallible || k->fallible;
        }
        n.type = bit(n.kind == NodeKind::array ? Kind::array : Kind::object);
        return true;
      case NodeKind::target:
        n.type = kAny;
        return true;
      case NodeKind::variable: {
        n.slot = slot_of(n.name, false);
        if (n.slot < 0) return fail(n, fmt::format("undefined variable `{}`", n.name));
        const KindSet k = var_kinds(n.slot);
        if (n.segments.empty()) {
          n.type = k;
        } else {
          // A path into anything but the container it needs reads null.
          const KindSet holder = bit(n.segments.front().is_index ? Kind::array : Kind::object);
          n.type = (k & holder) != 0 ? kAny : kNull;
        }
        return true;
      }
      case NodeKind::assign: {
        if (!node(*n.kids[1], handled)) return false;
        if (!assign_target(*n.kids[0])) return false;
        assigned(*n.kids[0], n.kids[1]->type);
        n.type = n.kids[1]->type;
        n.fallible = n.kids[1]->fallible;
        return true;
      }
      case NodeKind::assign_err: {
        Env failed;
        if (!guarded(*n.kids[2], failed)) return false;
        if (!assign_target(*n.kids[0]) || !assign_target(*n.kids[1])) return false;
        const Node& value = *n.kids[2];
        assigned(*n.kids[0], value.type);
        assigned(*n.kids[1], kNull);
        Env done = std::move(env_);
        env_ = std::move(failed);
        assigned(*n.kids[0], kNull);
        assigned(*n.kids[1], kText);
        join_into(env_, done);
        if (!value.fallible) warn(n, "the error of this assignment can never be set: the expression cannot fail");
        n.type = value.fallible ? (value.type | kNull) : value.type;
        return true;
      }
      case NodeKind::block: {
        n.type = kNull;
        for (auto& k : n.kids) {
          if (!node(*k, handled)) return false;
          n.fallible = n.fallible || k->fallible;
          n.type = k->type;
        }
        return true;
      }
      case NodeKind::if_: {
        Node& cond = *n.kids[0];
        if (!node(cond, handled)) return false;
        if ((cond.type & (bit(Kind::boolean) | kNull)) == 0) {
          return fail(cond, fmt::format("if condition must be a boolean, got {}", kind_set_text(cond.type)));
        }
        Env after_cond = env_;
        if (!node(*n.kids[1], handled)) return false;
        if (n.kids.size() > 2) {
          Env after_then = std::move(env_);
          env_ = std::move(after_cond);
          if (!node(*n.kids[2], handled)) return false;
          join_into(env_, after_then);
        } else {
          join_into(env_, after_cond);
        }
        for (auto& k : n.kids) n.fallible = n.fallible || k->fallible;
        n.type = n.kids[1]->type | (n.kids.size() > 2 ? n.kids[2]->type : kNull);
        return true;
      }
      case NodeKind::not_: {
        if (!node(*n.kids[0], handled)) return false;
        if ((n.kids[0]->type & bit(Kind::boolean)) == 0) {
          return fail(n, fmt::format("`!` needs a boolean, got {}", kind_set_text(n.kids[0]->type)));
        }
        n.fallible = n.kids[0]->fallible || n.kids[0]->type != bit(Kind::boolean);
        n.type = bit(Kind::boolean);
        return true;
      }
      case NodeKind::neg: {
        if (!node(*n.kids[0], handled)) return false;
        if ((n.kids[0]->type & kNumber) == 0) {
          return fail(n, fmt::format("`-` needs a number, got {}", kind_set_text(n.kids[0]->type)));
        }
        n.fallible = true;
        n.type = n.kids[0]->type & kNumber;
        return true;
      }
      case NodeKind::binary: return binary(n, handled);
      case NodeKind::coalesce: {
        Env failed;
        if (!guarded(*n.kids[0], failed)) return false;
        Env after_left = std::move(env_);
        env_ = std::move(failed);
        if (!node(*n.kids[1], handled)) return false;
        join_into(env_, after_left);
        if (!n.kids[0]->fallible) warn(n, "the left side of `??` cannot fail, so the right side is never used");
        n.fallible = n.kids[1]->fallible;
        n.type = n.kids[0]->type | n.kids[1]->type;
        return true;
      }
      case NodeKind::call: return call(n, handled);
      case NodeKind::abort:
        if (!n.kids.empty() && !node(*n.kids[0], handled)) return false;
        n.type = 0;
        return true;
    }
    return fail(n, "unknown expression");
  }

  bool assign_target(Node& t) {
    if (t.kind == NodeKind::variable) {
      t.slot = slot_of(t.name, true);
    }
    return true;
  }

  bool literal(Node& n) {
    if (n.name == "r") {
      RE2::Options opt;
      opt.set_log_errors(false);
      opt.set_max_mem(8 << 20);
      auto re = std::make_shared<const RE2>(n.keys[0], opt);
      if (!re->ok()) return fail(n, fmt::format("invalid regular expression: {}", re->error()));
      auto r = std::make_shared<Regex>();
      r->re = std::move(re);
      r->pattern = n.keys[0];
      n.lit = Value(RegexPtr(std::move(r)));
    } else if (n.name == "t") {
      const auto ns = parse_rfc3339(n.keys[0]);
      if (!ns) return fail(n, "invalid timestamp literal");
      n.lit = Value(Timestamp{*ns});
    }
    n.name.clear();
    n.keys.clear();
    n.type = bit(n.lit.kind());
    return true;
  }

  // The rules are the interpreter's: a pair of kinds is refused only when
  // no value of the one and the other could be combined.
  bool binary(Node& n, bool handled) {
    const bool short_circuit = n.op == BinOp::and_ || n.op == BinOp::or_;
    if (!node(*n.kids[0], handled)) return false;
    Env after_left;
    if (short_circuit) after_left = env_;
    if (!node(*n.kids[1], handled)) return false;
    if (short_circuit) join_into(env_, after_left);
    const KindSet l = n.kids[0]->type, r = n.kids[1]->type;
    n.fallible = n.kids[0]->fallible || n.kids[1]->fallible;
    const bool numbers = (l & kNumber) && (r & kNumber);
    switch (n.op) {
      case BinOp::eq:
      case BinOp::ne:
        n.type = bit(Kind::boolean);
        return true;
      case BinOp::and_:
      case BinOp::or_: {
        const KindSet ok = bit(Kind::boolean) | kNull;
        // The right side runs only after a true left side.
        if (n.op == BinOp::and_ && ((l & ok) == 0 || ((l & bit(Kind::boolean)) && (r & ok) == 0))) {
          return fail(n, fmt::format("`&&` needs booleans, got {} and {}", kind_set_text(l), kind_set_text(r)));
        }
        if (n.op == BinOp::and_) {
          n.fallible = n.fallible || (l & ~ok) != 0 || (r & ~ok) != 0;
          n.type = bit(Kind::boolean);
        } else {
          n.type = (l & ~kNull) | r;
        }
        return true;
      }
      case BinOp::lt: case BinOp::le: case BinOp::gt: case BinOp::ge: {
        const bool texts = (l & kText) && (r & kText);
        const bool times = (l & bit(Kind::timestamp)) && (r & bit(Kind::timestamp));
        if (!numbers && !texts && !times) {
          return fail(n, fmt::format("can't compare {} with {}", kind_set_text(l), kind_set_text(r)));
        }
        n.fallible = true;
        n.type = bit(Kind::boolean);
        return true;
      }
      case BinOp::add: {
        const bool texts = (l & kText) && (r & kText);
        if (!numbers && !texts) {
          return fail(n, fmt::format("can't add {} and {}", kind_set_text(l), kind_set_text(r)));
        }
        n.fallible = true;
        n.type = (texts ? kText : 0) | (numbers ? number_result(l, r) : 0);
        return true;
      }
      default: {
        if (!numbers) {
          return fail(n, fmt::format("arithmetic needs numbers, got {} and {}", kind_set_text(l), kind_set_text(r)));
        }
        n.fallible = true;
        n.type = n.op == BinOp::div ? bit(Kind::floating) : number_result(l, r);
        return true;
      }
    }
  }

  bool call(Node& n, bool handled) {
    const FunctionDef* fn = find_function(n.name);
    if (fn == nullptr) return fail(n, fmt::format("call to undefined function `{}`", n.name));
    n.fn = fn;
    // Map the written arguments to parameters.
    std::vector<NodePtr> slots(fn->params.size());
    std::size_t next_positional = 0;
    for (std::size_t i = 0; i < n.kids.size(); ++i) {
      std::size_t p;
      if (n.keys[i].empty()) {
        while (next_positional < slots.size() && slots[next_positional]) ++next_positional;
        if (next_positional >= slots.size()) {
          return fail(*n.kids[i], fmt::format("too many arguments for function `{}`", fn->name));
        }
        p = next_positional;
      } else {
        p = slots.size();
        for (std::size_t j = 0; j < fn->params.size(); ++j) {
          if (n.keys[i] == fn->params[j].name) p = j;
        }
        if (p == slots.size()) {
          return fail(*n.kids[i], fmt::format("unknown argument `{}` for function `{}`", n.keys[i], fn->name));
        }
        if (slots[p]) {
          return fail(*n.kids[i], fmt::format("argument `{}` of function `{}` given twice", n.keys[i], fn->name));
        }
      }
      slots[p] = std::move(n.kids[i]);
    }
    n.kids = std::move(slots);
    n.keys.clear();
    // `self`: this call may fail by itself (the function, or an argument
    // that is not certainly of a kind it takes); `inner`: an argument may.
    bool self = fn->fallible;
    bool inner = false;
    for (std::size_t j = 0; j < fn->params.size(); ++j) {
      const Param& p = fn->params[j];
      Node* a = n.kids[j].get();
      if (a == nullptr) {
        if (p.required) return fail(n, fmt::format("function `{}` needs argument `{}`", fn->name, p.name));
        continue;
      }
      if ((fn->fallible_with >> j) & 1U) self = true;
      if (p.path) {
        if ((a->kind != NodeKind::target && a->kind != NodeKind::variable)) {
          return fail(*a, fmt::format("argument `{}` of function `{}` must be a path", p.name, fn->name));
        }
        if (a->kind == NodeKind::variable) {
          a->slot = slot_of(a->name, false);
          if (a->slot < 0) return fail(*a, fmt::format("undefined variable `{}`", a->name));
        }
        continue;
      }
      if (!node(*a, handled)) return false;
      if (p.literal && a->kind != NodeKind::literal) {
        return fail(*a, fmt::format("argument `{}` of function `{}` must be a literal", p.name, fn->name));
      }
      // A run takes null for an optional argument as leaving it out.
      const KindSet accepted = p.required ? p.kinds : (p.kinds | kNull);
      if ((a->type & accepted) == 0) {
        return fail(*a, fmt::format("argument `{}` of function `{}` must be {}, got {}", p.name, fn->name,
                                    kind_set_text(p.kinds), kind_set_text(a->type)));
      }
      if ((a->type & ~accepted) != 0) self = true;
      if (a->fallible) inner = true;
    }
    if (fn->compile != nullptr) {
      CompileArgs ca{n, {}, nullptr};
      for (auto& k : n.kids) ca.args.push_back(k.get());
      std::string err = fn->compile(ca);
      if (!err.empty()) return fail(n, fmt::format("function `{}`: {}", fn->name, err));
      n.state = std::move(ca.state);
    }
    // Deleting a variable as a whole leaves an empty object in it.
    if (fn->name == "del" && n.kids[0]->kind == NodeKind::variable && n.kids[0]->segments.empty()) {
      set_var(n.kids[0]->slot, bit(Kind::object));
    }
    n.type = fn->ret;
    n.fallible = self || inner;
    // One warning per call that can fail by itself: an argument's own
    // failure is its call's warning.
    if (self && !n.bang && !handled) {
      warn(n, fmt::format("function `{}` can fail and its error is not handled (use `{}!`, `??` or `v, err = ...`)",
                          fn->name, fn->name));
    }
    if (n.bang && !self) {
      warn(n, fmt::format("`!` is not needed: function `{}` cannot fail here", fn->name));
    }
    return true;
  }

  std::string_view src_;
  std::unordered_map<std::string, int> vars_;
  Env env_;
  // One per enclosing handler, innermost last: the join of the states left
  // by assignments inside its guarded side, none yet when empty.
  std::vector<std::optional<Env>> resume_;
  std::string err_;
  Position err_pos_;
};

}  // namespace

std::string Compiled::warnings_text() const {
  std::string s;
  for (const auto& w : warnings) {
    if (!s.empty()) s += "; ";
    s += w;
  }
  return s;
}

Result<Compiled> compile(std::string_view source) {
  auto root = parse_program(source);
  if (!root) return std::move(root).error();
  Compiler c(source);
  std::shared_ptr<Node> tree(std::move(root).value());
  if (!c.run(*tree)) return c.error();
  Compiled out;
  out.result_kinds = tree->type;
  out.program = std::make_shared<const Program>(std::move(tree), c.locals, std::string(source));
  out.warnings = std::move(c.warnings);
  return out;
}

}  // namespace qf::vrl
