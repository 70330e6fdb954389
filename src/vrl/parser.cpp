// Recursive-descent parser. Every recursion passes through enter(), which
// bounds the nesting, so hostile programs get an error, not a stack overflow.

#include "vrl/ast.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qf::vrl {

namespace {

// Walks the token list with one cursor and builds the tree. Parsing methods return false on
// failure, with the message in err_, and pass their node back through an out parameter, which may
// hold a partial node after a failure. Control runs from statements() through expression() and the
// levels of binary() to unary() and primary(), which goes back to expression() for nested parts.
class Parser {
 public:
  // toks must not be empty and must close with an end token, as lex() delivers it: peek() computes
  // size() - 1, which would wrap for an empty list.
  Parser(std::string_view src, std::vector<Token> toks) : src_(src), t_(std::move(toks)) {}

  Result<NodePtr> program() {
    auto root = make(NodeKind::block, peek().pos);
    if (!statements(*root, Tok::end)) return fail();
    return root;
  }

 private:
  // Counts one open level for the lifetime of a local variable, so that each early return gives
  // the level back.
  struct Depth {
    explicit Depth(int& d) : d_(d) { ++d_; }
    ~Depth() { --d_; }
    int& d_;
  };

  Error fail() const {
    return Error(ErrorKind::invalid_input, fmt::format("{}: {}", position_text(src_, err_pos_), err_));
  }
  bool error(Position pos, std::string msg) {
    // Only the first error is kept. The innermost method knows the real cause, and a later report
    // must not replace it. Returning false lets callers write `return error(...)`.
    if (err_.empty()) {
      err_ = std::move(msg);
      err_pos_ = pos;
    }
    return false;
  }
  bool unexpected(std::string_view wanted) {
    return error(peek().pos, fmt::format("unexpected {}, expected {}", tok_text(peek().kind), wanted));
  }

  const Token& peek(std::size_t k = 0) const {
    // Lookahead past the last token yields that token, so peek(3) near the end needs no check by
    // the caller.
    const std::size_t i = std::min(i_ + k, t_.size() - 1);
    return t_[i];
  }
  bool at(Tok k) const { return peek().kind == k; }
  // The reference stays valid while the cursor moves, since t_ is never resized; callers use this
  // to move strings and segments out of the token. The last token is returned without advancing,
  // so the end can be taken repeatedly.
  Token& take() {
    Token& t = t_[i_];
    if (i_ + 1 < t_.size()) ++i_;
    return t;
  }
  bool accept(Tok k) {
    if (!at(k)) return false;
    take();
    return true;
  }
  bool expect(Tok k) {
    if (accept(k)) return true;
    return unexpected(tok_text(k));
  }
  void skip_newlines() {
    while (at(Tok::newline)) take();
  }
  void skip_separators() {
    while (at(Tok::newline) || at(Tok::semicolon)) take();
  }
  static NodePtr make(NodeKind k, Position pos) {
    auto n = std::make_unique<Node>();
    n->kind = k;
    n->pos = pos;
    return n;
  }
  // Only tests the limit; the Depth object created right after a successful call does the
  // counting. The two belong together: enter() alone would never raise depth_.
  bool enter() {
    if (depth_ >= kMaxNesting) return error(peek().pos, "program nests too deeply");
    return true;
  }

  // Expressions separated by line breaks or ';' up to `close` (not taken).
  bool statements(Node& block, Tok close) {
    skip_separators();
    while (!at(close)) {
      // Reports a missing closing brace at the end of the source. When `close` is itself the end
      // token, the loop condition has already stopped.
      if (at(Tok::end)) return unexpected(tok_text(close));
      NodePtr e;
      if (!expression(e)) return false;
      block.kids.push_back(std::move(e));
      // The last expression needs no separator, so `{ a }` is complete. Two expressions on one
      // line without a `;` are refused by the next check.
      if (at(close)) break;
      if (!at(Tok::newline) && !at(Tok::semicolon)) return unexpected("line break or `;`");
      skip_separators();
    }
    return true;
  }

  static bool is_lhs(const Token& t) { return t.kind == Tok::path || t.kind == Tok::ident; }

  // Call it only after is_lhs() has accepted the token, since anything that is not a path is
  // turned into a variable here.
  bool lhs(NodePtr& out) {
    Token& t = take();
    if (t.kind == Tok::path) {
      out = make(NodeKind::target, t.pos);
      out->metadata = t.metadata;
    } else {
      out = make(NodeKind::variable, t.pos);
      out->name = t.text;
    }
    out->segments = std::move(t.segments);
    return true;
  }

  // Sets the height to one more than the tallest direct child, so children of heights 1 and 3 give
  // 4, and a node without children gets 1. The limit is separate from the nesting depth because a
  // chain of operators makes a tall tree without deep recursion in the parser.
  bool seal(Node& n) {
    std::uint32_t h = 0;
    for (const auto& k : n.kids) {
      if (k) h = std::max(h, k->height);
    }
    n.height = h + 1;
    if (n.height > kMaxHeight) return error(n.pos, "program nests too deeply");
    return true;
  }

  bool expression(NodePtr& out) {
    if (!expression_inner(out)) return false;
    return seal(*out);
  }

  bool expression_inner(NodePtr& out) {
    if (!enter()) return false;
    Depth d(depth_);
    // Assignment: lhs = expr, or ok, err = expr.
    if (is_lhs(peek()) && peek(1).kind == Tok::assign) {
      // Two tokens of lookahead settle the choice before anything is consumed. The value is parsed
      // by expression() again, so assignments group to the right: `.a = .b = 1` assigns the result
      // of `.b = 1` to `.a`.
      const Position pos = peek().pos;
      NodePtr target;
      lhs(target);
      take();  // =
      skip_newlines();
      NodePtr value;
      if (!expression(value)) return false;
      out = make(NodeKind::assign, pos);
      out->kids.push_back(std::move(target));
      out->kids.push_back(std::move(value));
      return true;
    }
    // All four tokens are checked first, because a comma after a name also occurs in lists: in
    // `[a, b]` the fourth token is a bracket, so `a` is parsed as a plain element.
    if (is_lhs(peek()) && peek(1).kind == Tok::comma && is_lhs(peek(2)) && peek(3).kind == Tok::assign) {
      const Position pos = peek().pos;
      NodePtr ok, err;
      lhs(ok);
      take();  // ,
      lhs(err);
      take();  // =
      skip_newlines();
      NodePtr value;
      if (!expression(value)) return false;
      out = make(NodeKind::assign_err, pos);
      out->kids.push_back(std::move(ok));
      out->kids.push_back(std::move(err));
      out->kids.push_back(std::move(value));
      return true;
    }
    return binary(out, 0);
  }

  // Precedence levels, loosest first.
  static constexpr int kTightestLevel = 6;
  // Tokens that are not binary operators give -1, which matches no level and so ends the loop in
  // binary(). A line break is one of them.
  static int level_of(Tok k) {
    switch (k) {
      // `??` coalesces the errors of everything to its left, so it binds loosest.
      case Tok::coalesce: return 0;
      case Tok::or_: return 1;
      case Tok::and_: return 2;
      case Tok::eq: case Tok::ne: return 3;
      case Tok::lt: case Tok::le: case Tok::gt: case Tok::ge: return 4;
      case Tok::plus: case Tok::minus: return 5;
      case Tok::star: case Tok::slash: case Tok::percent: return 6;
      default: return -1;
    }
  }
  static BinOp op_of(Tok k) {
    switch (k) {
      case Tok::or_: return BinOp::or_;
      case Tok::and_: return BinOp::and_;
      case Tok::eq: return BinOp::eq;
      case Tok::ne: return BinOp::ne;
      case Tok::lt: return BinOp::lt;
      case Tok::le: return BinOp::le;
      case Tok::gt: return BinOp::gt;
      case Tok::ge: return BinOp::ge;
      case Tok::plus: return BinOp::add;
      case Tok::minus: return BinOp::sub;
      case Tok::star: return BinOp::mul;
      case Tok::slash: return BinOp::div;
      default: return BinOp::rem;
    }
  }

  // Left-associative levels, iterating within a level (no recursion per
  // operator, only per level).
  bool binary(NodePtr& out, int level) {
    if (level > kTightestLevel) return unary(out);
    if (!binary(out, level + 1)) return false;
    int chain = 0;
    while (level_of(peek().kind) == level) {
      // Each turn puts the tree so far under a new node, so a long chain grows the tree without
      // passing enter(). This count bounds it: kMaxChain operators pass and the next one fails.
      if (++chain > kMaxChain) return error(peek().pos, "expression has too many operators in a row");
      const Token& op = take();
      const Tok k = op.kind;
      const Position pos = op.pos;
      // A line may break after an operator but not before it. An operator at the start of the next
      // line does not continue the expression, even inside parentheses.
      skip_newlines();
      NodePtr rhs;
      if (!binary(rhs, level + 1)) return false;
      NodePtr n = make(k == Tok::coalesce ? NodeKind::coalesce : NodeKind::binary, pos);
      n->op = op_of(k);
      n->kids.push_back(std::move(out));
      n->kids.push_back(std::move(rhs));
      out = std::move(n);
      if (!seal(*out)) return false;
    }
    return true;
  }

  // Prefix operators recurse into unary() and bind tighter than all binary ones, so `!a == b`
  // compares `!a` with `b`.
  bool unary(NodePtr& out) {
    if (at(Tok::bang) || at(Tok::minus)) {
      if (!enter()) return false;
      Depth d(depth_);
      const Token& op = take();
      const bool neg = op.kind == Tok::minus;
      const Position pos = op.pos;
      NodePtr inner;
      if (!unary(inner)) return false;
      // A minus before a number literal is folded into it, so `-5` is one literal and `--5`
      // becomes 5 again. The folded literal takes the position of the sign. INT64_MIN is excluded
      // because its negation does not fit in 64 bits.
      if (neg && inner->kind == NodeKind::literal && inner->lit.is_int() &&
          inner->lit.as_int() != INT64_MIN) {
        inner->lit = Value(-inner->lit.as_int());
        inner->pos = pos;
        out = std::move(inner);
        return true;
      }
      // `-9223372036854775808` arrives here: the lexer sees the digits without the sign, finds
      // them too large for an integer and delivers a float, so the result stays a float.
      if (neg && inner->kind == NodeKind::literal && inner->lit.is_float()) {
        inner->lit = Value(-inner->lit.as_float());
        inner->pos = pos;
        out = std::move(inner);
        return true;
      }
      out = make(neg ? NodeKind::neg : NodeKind::not_, pos);
      out->kids.push_back(std::move(inner));
      return true;
    }
    return primary(out);
  }

  bool primary(NodePtr& out) {
    // The token is consumed before it is known to fit. The cases below therefore see the token
    // after it at the cursor.
    Token& t = take();
    const Position pos = t.pos;
    switch (t.kind) {
      case Tok::integer: out = make(NodeKind::literal, pos); out->lit = Value(t.int_value); return true;
      case Tok::floating: out = make(NodeKind::literal, pos); out->lit = Value(t.float_value); return true;
      case Tok::string: out = make(NodeKind::literal, pos); out->lit = Value(SharedText(t.text)); return true;
      case Tok::kw_true: out = make(NodeKind::literal, pos); out->lit = Value(true); return true;
      case Tok::kw_false: out = make(NodeKind::literal, pos); out->lit = Value(false); return true;
      // Sets no value and relies on the one a new Node starts with.
      case Tok::kw_null: out = make(NodeKind::literal, pos); return true;
      case Tok::regex:
      case Tok::timestamp:
        // The compiler turns these into values (and reports bad ones).
        out = make(NodeKind::literal, pos);
        // The name marks which kind of literal this is and keys[0] holds its raw body, while lit
        // stays at its default. Code that reads literals has to look at the name before it uses
        // lit.
        out->name.assign(1, t.kind == Tok::regex ? 'r' : 't');
        out->keys.push_back(std::move(t.text));
        return true;
      case Tok::path:
        out = make(NodeKind::target, pos);
        out->metadata = t.metadata;
        out->segments = std::move(t.segments);
        return true;
      case Tok::ident: {
        // A call needs `(`, or `!` and `(`, as the next tokens. With a line break before the
        // parenthesis, or with path segments on the name, it is read as a variable.
        if (t.segments.empty() && (at(Tok::lparen) || (at(Tok::bang) && peek(1).kind == Tok::lparen))) {
          out = make(NodeKind::call, pos);
          out->name = t.text;
          out->bang = accept(Tok::bang);
          take();  // (
          return call_args(*out);
        }
        out = make(NodeKind::variable, pos);
        out->name = t.text;
        out->segments = std::move(t.segments);
        return true;
      }
      // Parentheses leave no node of their own; the inner expression is handed back as it is.
      // Since they go through expression(), an assignment is allowed inside.
      case Tok::lparen: {
        if (!enter()) return false;
        Depth d(depth_);
        skip_newlines();
        if (!expression(out)) return false;
        skip_newlines();
        return expect(Tok::rparen);
      }
      case Tok::lbracket: {
        if (!enter()) return false;
        Depth d(depth_);
        out = make(NodeKind::array, pos);
        skip_newlines();
        // Testing for the bracket at the top of each turn allows both `[]` and a trailing comma as
        // in `[1, 2,]`. Without a comma the loop ends, and expect() then reports whatever stands
        // in place of the bracket.
        while (!at(Tok::rbracket)) {
          NodePtr e;
          if (!expression(e)) return false;
          out->kids.push_back(std::move(e));
          skip_newlines();
          if (!accept(Tok::comma)) break;
          skip_newlines();
        }
        skip_newlines();
        return expect(Tok::rbracket);
      }
      case Tok::lbrace: {
        if (!enter()) return false;
        Depth d(depth_);
        // Looks past line breaks without consuming them to tell an object from a block. `{}` and
        // `{ a: 1 }` are objects and `{ a }` is a block. Only the first two significant tokens
        // count.
        std::size_t k = 0;
        while (peek(k).kind == Tok::newline) ++k;
        const Tok first = peek(k).kind;
        const bool object = first == Tok::rbrace ||
                            ((first == Tok::string || first == Tok::ident) && peek(k + 1).kind == Tok::colon);
        if (object) return object_literal(out, pos);
        out = make(NodeKind::block, pos);
        if (!statements(*out, Tok::rbrace)) return false;
        return expect(Tok::rbrace);
      }
      case Tok::kw_if: return if_expr(out, pos);
      case Tok::kw_abort: {
        out = make(NodeKind::abort, pos);
        // The message is optional, and each of these tokens shows that none follows. Without the
        // check, a bare `abort` before a `}` would fail on the brace as a bad expression.
        if (!at(Tok::newline) && !at(Tok::semicolon) && !at(Tok::rbrace) && !at(Tok::end) && !at(Tok::kw_else) &&
            !at(Tok::rparen) && !at(Tok::comma)) {
          NodePtr msg;
          if (!expression(msg)) return false;
          out->kids.push_back(std::move(msg));
        }
        return true;
      }
      default:
        --i_;  // report at the token itself
        if (i_ >= t_.size()) i_ = t_.size() - 1;
        // Uses the position saved at the start and the token reference, so the message does not
        // depend on where the cursor now stands.
        return error(pos, fmt::format("unexpected {}", tok_text(t.kind)));
    }
  }

  // The opening brace is already consumed. keys and kids grow together, so keys[i] names kids[i];
  // duplicate names are all kept in the order written.
  bool object_literal(NodePtr& out, Position pos) {
    out = make(NodeKind::object, pos);
    skip_newlines();
    while (!at(Tok::rbrace)) {
      if (!at(Tok::string) && !at(Tok::ident)) return unexpected("object key");
      Token& key = take();
      std::string name = key.segments.empty() ? key.text : std::string();
      // The lexer attaches segments to identifiers, so an unquoted `a.b` arrives as one token and
      // is refused. The quoted key "a.b" has no segments and is accepted as a single name.
      if (!key.segments.empty()) return error(key.pos, "object key must be a name or a string");
      if (!expect(Tok::colon)) return false;
      skip_newlines();
      NodePtr v;
      if (!expression(v)) return false;
      out->keys.push_back(std::move(name));
      out->kids.push_back(std::move(v));
      skip_newlines();
      if (!accept(Tok::comma)) break;
      skip_newlines();
    }
    skip_newlines();
    return expect(Tok::rbrace);
  }

  // Used for the branches of an `if`. Braces here mean a block without any lookahead, so `{}` is
  // an empty block and not an empty object as in primary().
  bool block(NodePtr& out) {
    const Position pos = peek().pos;
    if (!expect(Tok::lbrace)) return false;
    if (!enter()) return false;
    Depth d(depth_);
    out = make(NodeKind::block, pos);
    if (!statements(*out, Tok::rbrace)) return false;
    return expect(Tok::rbrace);
  }

  bool if_expr(NodePtr& out, Position pos) {
    if (!enter()) return false;
    Depth d(depth_);
    out = make(NodeKind::if_, pos);
    NodePtr cond, then;
    // The condition starts at binary() and not at expression(), so an assignment is accepted there
    // only inside parentheses.
    if (!binary(cond, 0)) return false;
    if (!block(then)) return false;
    out->kids.push_back(std::move(cond));
    out->kids.push_back(std::move(then));
    // `else` may follow on the same line or the next one.
    std::size_t k = 0;
    while (peek(k).kind == Tok::newline) ++k;
    // The line breaks are consumed only once an `else` is found. Otherwise they must stay, because
    // statements() needs one as the separator after the `if`.
    if (peek(k).kind == Tok::kw_else) {
      while (at(Tok::newline)) take();
      take();  // else
      NodePtr other;
      // `else if` becomes a nested if node as the third child. Each link of such a chain recurses
      // while the outer levels are still open, so its length counts towards the nesting limit.
      if (at(Tok::kw_if)) {
        const Position p = take().pos;
        if (!if_expr(other, p)) return false;
      } else if (!block(other)) {
        return false;
      }
      out->kids.push_back(std::move(other));
    }
    return true;
  }

  // The opening parenthesis is already consumed. keys[i] belongs to kids[i] and is empty for a
  // positional argument: `f(a, b: 1)` gives the keys "" and "b". Named and positional arguments
  // may come in any order here.
  bool call_args(Node& call) {
    if (!enter()) return false;
    Depth d(depth_);
    skip_newlines();
    while (!at(Tok::rparen)) {
      std::string name;
      if (at(Tok::ident) && peek().segments.empty() && peek(1).kind == Tok::colon) {
        name = take().text;
        take();  // :
        skip_newlines();
      }
      NodePtr e;
      if (!expression(e)) return false;
      call.keys.push_back(std::move(name));
      call.kids.push_back(std::move(e));
      skip_newlines();
      if (!accept(Tok::comma)) break;
      skip_newlines();
    }
    return expect(Tok::rparen);
  }

  // Needed only to turn an error offset into line and column. As a view, it requires the source to
  // outlive the parser.
  std::string_view src_;
  std::vector<Token> t_;
  std::size_t i_ = 0;
  int depth_ = 0;
  // Empty means that no error has been recorded, which is what error() tests, so messages must not
  // be empty.
  std::string err_;
  Position err_pos_;
};

}  // namespace

Result<NodePtr> parse_program(std::string_view source) {
  auto toks = lex(source);
  // A lexing error is returned before any parsing starts. Its message already carries line and
  // column in the same form that the parser uses.
  if (!toks) return std::move(toks).error();
  return Parser(source, std::move(toks).value()).program();
}

}  // namespace qf::vrl
