// Resolves names, compiles literals, maps call arguments to parameters and
// checks the types that are known before a run.

#include "vrl/function.hpp"
#include "vrl/program.hpp"
#include "vrl/render.hpp"
#include "vrl/time_util.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <unordered_map>

namespace qf::vrl {

namespace {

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
        n.type = kAny;
        return true;
      }
      case NodeKind::assign: {
        if (!node(*n.kids[1], handled)) return false;
        if (!assign_target(*n.kids[0])) return false;
        n.type = n.kids[1]->type;
        n.fallible = n.kids[1]->fallible;
        return true;
      }
      case NodeKind::assign_err: {
        if (!node(*n.kids[2], true)) return false;
        if (!assign_target(*n.kids[0]) || !assign_target(*n.kids[1])) return false;
        if (!n.kids[2]->fallible) warn(n, "the error of this assignment can never be set: the expression cannot fail");
        n.type = n.kids[2]->type;
        return true;
      }
      case NodeKind::block: {
        n.type = bit(Kind::null);
        for (auto& k : n.kids) {
          if (!node(*k, handled)) return false;
          n.fallible = n.fallible || k->fallible;
          n.type = k->type;
        }
        return true;
      }
      case NodeKind::if_: {
        for (auto& k : n.kids) {
          if (!node(*k, handled)) return false;
          n.fallible = n.fallible || k->fallible;
        }
        if ((n.kids[0]->type & (bit(Kind::boolean) | bit(Kind::null))) == 0) {
          return fail(*n.kids[0], fmt::format("if condition must be a boolean, got {}", kind_set_text(n.kids[0]->type)));
        }
        n.type = n.kids[1]->type | (n.kids.size() > 2 ? n.kids[2]->type : bit(Kind::null));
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
        if (!node(*n.kids[0], true) || !node(*n.kids[1], handled)) return false;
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

  bool binary(Node& n, bool handled) {
    if (!node(*n.kids[0], handled) || !node(*n.kids[1], handled)) return false;
    const KindSet l = n.kids[0]->type, r = n.kids[1]->type;
    n.fallible = n.kids[0]->fallible || n.kids[1]->fallible;
    switch (n.op) {
      case BinOp::eq:
      case BinOp::ne:
        n.type = bit(Kind::boolean);
        return true;
      case BinOp::and_:
      case BinOp::or_: {
        const KindSet ok = bit(Kind::boolean) | bit(Kind::null);
        if (n.op == BinOp::and_ && ((l & ok) == 0 || (r & ok) == 0)) {
          return fail(n, fmt::format("`&&` needs booleans, got {} and {}", kind_set_text(l), kind_set_text(r)));
        }
        if (n.op == BinOp::and_) {
          n.fallible = n.fallible || (l & ~ok) != 0 || (r & ~ok) != 0;
          n.type = bit(Kind::boolean);
        } else {
          n.type = (l & ~bit(Kind::null)) | r;
        }
        return true;
      }
      case BinOp::lt: case BinOp::le: case BinOp::gt: case BinOp::ge: {
        const KindSet ordered = kNumber | bit(Kind::bytes) | bit(Kind::timestamp);
        if ((l & ordered) == 0 || (r & ordered) == 0) {
          return fail(n, fmt::format("can't compare {} with {}", kind_set_text(l), kind_set_text(r)));
        }
        n.fallible = true;
        n.type = bit(Kind::boolean);
        return true;
      }
      case BinOp::add: {
        const KindSet ok = kNumber | bit(Kind::bytes);
        if ((l & ok) == 0 || (r & ok) == 0) {
          return fail(n, fmt::format("can't add {} and {}", kind_set_text(l), kind_set_text(r)));
        }
        n.fallible = true;
        n.type = ((l | r) & bit(Kind::bytes)) ? ((l & r & kNumber) ? (bit(Kind::bytes) | kNumber) : bit(Kind::bytes))
                                              : ((l | r) & kNumber);
        return true;
      }
      default: {
        if ((l & kNumber) == 0 || (r & kNumber) == 0) {
          return fail(n, fmt::format("arithmetic needs numbers, got {} and {}", kind_set_text(l), kind_set_text(r)));
        }
        n.fallible = true;
        n.type = n.op == BinOp::div ? bit(Kind::floating) : ((l | r) & kNumber);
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
    bool arg_fallible = false;
    for (std::size_t j = 0; j < fn->params.size(); ++j) {
      const Param& p = fn->params[j];
      Node* a = n.kids[j].get();
      if (a == nullptr) {
        if (p.required) return fail(n, fmt::format("function `{}` needs argument `{}`", fn->name, p.name));
        continue;
      }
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
      if ((a->type & p.kinds) == 0) {
        return fail(*a, fmt::format("argument `{}` of function `{}` must be {}, got {}", p.name, fn->name,
                                    kind_set_text(p.kinds), kind_set_text(a->type)));
      }
      if ((a->type & ~p.kinds) != 0) arg_fallible = true;
      if (a->fallible) arg_fallible = true;
    }
    if (fn->compile != nullptr) {
      CompileArgs ca{n, {}, nullptr};
      for (auto& k : n.kids) ca.args.push_back(k.get());
      std::string err = fn->compile(ca);
      if (!err.empty()) return fail(n, fmt::format("function `{}`: {}", fn->name, err));
      n.state = std::move(ca.state);
    }
    n.type = fn->ret;
    n.fallible = fn->fallible || arg_fallible;
    if (fn->fallible && !n.bang && !handled) {
      warn(n, fmt::format("function `{}` can fail and its error is not handled (use `{}!`, `??` or `v, err = ...`)",
                          fn->name, fn->name));
    }
    if (n.bang && !fn->fallible && !arg_fallible) {
      warn(n, fmt::format("`!` is not needed: function `{}` cannot fail here", fn->name));
    }
    return true;
  }

  std::string_view src_;
  std::unordered_map<std::string, int> vars_;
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
  out.program = std::make_shared<const Program>(std::move(tree), c.locals, std::string(source));
  out.warnings = std::move(c.warnings);
  return out;
}

}  // namespace qf::vrl
