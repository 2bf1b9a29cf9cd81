/*
 * Parses and runs text templates with fields, {{if}}, {{range}}, {{else}}, comments, trim markers
 * and a few functions. Template::Parse sends the source through Lexer, which yields texts and
 * token lists, and then through Parser, which builds a tree of Node and Expr. Template::Execute
 * walks that tree with Executor, reading fields from a Value that serves as the current dot and
 * appending to one output string. Failures are returned as values at each stage and carry the
 * template line. Nesting is bounded while parsing and output size while executing.
 */
#include "internal/prompt/engine.hpp"

#include <fmt/format.h>

namespace velmora::kb::prompt {

// ---- values ----

Value Value::Text(std::string s) {
  Value v;
  v.kind_ = Kind::Text;
  v.text_ = std::move(s);
  return v;
}
Value Value::Number(double d) {
  Value v;
  v.kind_ = Kind::Number;
  v.number_ = d;
  return v;
}
Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  // Kept as 1 or 0 in the number field, so truthy and the comparison treat it like a number.
  v.number_ = b ? 1 : 0;
  return v;
}
// A time may be absent: it then counts as false in {{if}} and prints as "<nil>".
Value Value::Time(std::optional<Timestamp> t) {
  Value v;
  v.kind_ = Kind::Time;
  v.time_ = t;
  return v;
}
Value Value::List(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::List;
  v.items_ = std::move(items);
  return v;
}
Value Value::Texts(const std::vector<std::string>& items) {
  std::vector<Value> out;
  out.reserve(items.size());
  for (const auto& s : items) out.push_back(Text(s));
  return List(std::move(out));
}
Value Value::Record() {
  Value v;
  v.kind_ = Kind::Record;
  return v;
}

// Names and values grow in step, so names_[i] belongs to items_[i]. A repeated name is appended
// too, and field finds the earlier one. Returning the value itself allows chained calls.
Value& Value::set(std::string name, Value v) {
  names_.push_back(std::move(name));
  items_.push_back(std::move(v));
  return *this;
}

// Answers null for an unknown name and for a value that is no record. The pointer leads into
// items_, so a later set on this value may invalidate it.
const Value* Value::field(std::string_view name) const {
  if (kind_ != Kind::Record) return nullptr;
  for (size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return &items_[i];
  }
  return nullptr;
}

// Decides {{if}}, and, or and not: empty text, zero, false, an absent time and an empty list are
// false. A record is true even without fields.
bool Value::truthy() const {
  switch (kind_) {
    case Kind::Text: return !text_.empty();
    case Kind::Number:
    case Kind::Bool: return number_ != 0;
    case Kind::Time: return time_.has_value();
    case Kind::List: return !items_.empty();
    case Kind::Record: return true;
  }
  return false;
}

std::string Value::print() const {
  switch (kind_) {
    case Kind::Text: return text_;
    case Kind::Number: return fmt::format("{}", number_);
    case Kind::Bool: return number_ != 0 ? "true" : "false";
    case Kind::Time: {
      if (!time_) return "<nil>";
      std::string db = format_db_time(*time_);  // "... 08:00:00.5+00:00"
      // Cuts the six characters of "+00:00" and writes the zone in words, so "08:00:00.5+00:00"
      // ends as "08:00:00.5 +0000 UTC".
      return db.substr(0, db.size() - 6) + " +0000 UTC";
    }
    case Kind::List:
    case Kind::Record: {
      std::string out = kind_ == Kind::List ? "[" : "{";
      // Elements are separated by one space: a list of a and b prints "[a b]". A record prints its
      // values in the order they were set, without their names.
      for (size_t i = 0; i < items_.size(); ++i) {
        if (i) out += ' ';
        out += items_[i].print();
      }
      return out + (kind_ == Kind::List ? "]" : "}");
    }
  }
  return {};
}

// ---- syntax tree ----

struct Expr {
  // One operand or function call; `kind` tells which of the fields below are in use. The default
  // is the bare dot, which needs none of them.
  enum class Kind { Dot, Field, Literal, Call } kind = Kind::Dot;
  std::vector<std::string> path;  // Field
  std::string literal;            // Literal
  std::string fn;                 // Call
  std::vector<Expr> args;         // Call
  std::string source;             // for error texts
};

// A text node uses `text`, the other kinds use `expr`. For If and Range, `body` is the main branch
// and `alt` the part after {{else}}, empty when there is none.
struct Node {
  enum class Kind { Text, Action, If, Range } kind = Kind::Text;
  std::string text;
  Expr expr;
  std::vector<Node> body, alt;
  int line = 1;
};

namespace {

// Nesting of {{if}}/{{range}} and of parentheses; deeper templates fail to
// parse instead of exhausting the stack.
constexpr int kMaxDepth = 100;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Bytes from 0x80 up count as letters, so names in non-ASCII UTF-8 stay in one piece.
bool is_ident(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

struct Token {
  enum class Kind { Field, Dot, Ident, String, Open, Close } kind;
  std::string text;  // field path ".A.B", identifier, or decoded literal
};

// One piece of the template: a text, or an action's tokens.
struct Item {
  bool action = false;
  std::string text;
  std::vector<Token> tokens;
  int line = 1;
};

// A plain line and reason, which parse_error turns into the final text, such as "template: tpl:3:
// unclosed action".
struct ParseError {
  int line;
  std::string reason;
};

Error parse_error(const ParseError& e) { return Error(fmt::format("template: tpl:{}: {}", e.line, e.reason)); }

// Walks the source once. line_ has to advance with pos_ over text, white space and comments,
// because nodes and errors take their line from it.
class Lexer {
 public:
  explicit Lexer(std::string_view src) : s_(src) {}

  // Splits the source into texts and actions; comments vanish.
  velmora::expected<std::vector<Item>, ParseError> run() {
    std::vector<Item> items;
    // Remembers a "-}}" until the following text is cut, where it strips the leading white space.
    bool trim_next = false;
    while (pos_ < s_.size()) {
      size_t open = s_.find("{{", pos_);
      std::string_view text = s_.substr(pos_, open == std::string_view::npos ? s_.size() - pos_ : open - pos_);
      // Taken before the count moves on, so the item carries the line on which its text starts.
      // Counting also comes before trimming, so line feeds that get stripped still count.
      int text_line = line_;
      advance_lines(text);
      pos_ = open == std::string_view::npos ? s_.size() : open;
      if (trim_next) {
        while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
      }
      trim_next = false;
      // "{{-" trims only when white space follows it. In "{{-x" the minus is left in the action
      // and refused there.
      bool left_trim = open != std::string_view::npos && open + 3 < s_.size() && s_[open + 2] == '-' &&
                       is_space(s_[open + 3]);
      if (left_trim) {
        while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
      }
      // Text that trimming has emptied leaves no item.
      if (!text.empty()) items.push_back(Item{false, std::string(text), {}, text_line});
      if (open == std::string_view::npos) break;
      pos_ = open + 2 + (left_trim ? 2 : 0);
      Item act{true, {}, {}, line_};
      auto r = action(act, trim_next);
      if (!r) return velmora::unexpected(r.error());
      if (*r) items.push_back(std::move(act));
    }
    return items;
  }

 private:
  void advance_lines(std::string_view t) {
    for (char c : t) line_ += c == '\n';
  }
  ParseError err(std::string reason) const { return ParseError{line_, std::move(reason)}; }

  // At the end of an action: "}}" or " -}}". Sets `trim_next` for the latter.
  bool at_close(bool& trim_next) {
    // The trimming form needs white space before its minus: "{{.A -}}" closes and trims, while in
    // "{{.A-}}" the minus is an unexpected character.
    if (s_.substr(pos_).starts_with("}}")) {
      pos_ += 2;
      return true;
    }
    if (pos_ > 0 && is_space(s_[pos_ - 1]) && s_.substr(pos_).starts_with("-}}")) {
      pos_ += 3;
      trim_next = true;
      return true;
    }
    return false;
  }

  // Reads one action after its opening braces; false for a comment.
  velmora::expected<bool, ParseError> action(Item& act, bool& trim_next) {
    // A comment has to follow the opening braces directly, or the trim marker, and must fill the
    // whole action.
    if (s_.substr(pos_).starts_with("/*")) {
      size_t end = s_.find("*/", pos_ + 2);
      if (end == std::string_view::npos) return velmora::unexpected(err("unclosed comment"));
      advance_lines(s_.substr(pos_, end - pos_));
      pos_ = end + 2;
      // Steps over the one space so that at_close finds it behind the position, as its check for
      // "-}}" requires.
      if (pos_ + 1 < s_.size() && s_[pos_] == ' ' && s_.substr(pos_ + 1).starts_with("-}}")) ++pos_;
      if (!at_close(trim_next)) return velmora::unexpected(err("comment ends before closing delimiter"));
      return false;
    }
    while (true) {
      while (pos_ < s_.size() && is_space(s_[pos_])) {
        line_ += s_[pos_] == '\n';
        ++pos_;
      }
      if (pos_ >= s_.size()) return velmora::unexpected(err("unclosed action"));
      // Tested before any token is read, so an empty action ends here with no tokens and the
      // parser reports it.
      if (at_close(trim_next)) return true;
      char c = s_[pos_];
      if (c == '.') {
        // A further dot is taken only when a name character follows, so ".A.B" becomes one Field
        // token and a lone "." becomes Dot.
        size_t start = pos_++;
        while (pos_ < s_.size() && (is_ident(s_[pos_]) || (s_[pos_] == '.' && pos_ + 1 < s_.size() && is_ident(s_[pos_ + 1])))) ++pos_;
        std::string t(s_.substr(start, pos_ - start));
        act.tokens.push_back(Token{t == "." ? Token::Kind::Dot : Token::Kind::Field, t});
      } else if (is_ident(c)) {
        size_t start = pos_;
        while (pos_ < s_.size() && is_ident(s_[pos_])) ++pos_;
        act.tokens.push_back(Token{Token::Kind::Ident, std::string(s_.substr(start, pos_ - start))});
      } else if (c == '"') {
        // The literal is decoded while it is read, up to its closing quote, so a "}}" inside
        // quotes doesn't end the action. Only the four escapes below are known, and a raw line
        // feed is an error.
        std::string lit;
        ++pos_;
        while (true) {
          if (pos_ >= s_.size() || s_[pos_] == '\n') return velmora::unexpected(err("unterminated quoted string"));
          char d = s_[pos_++];
          if (d == '"') break;
          if (d == '\\') {
            if (pos_ >= s_.size()) return velmora::unexpected(err("unterminated quoted string"));
            char e = s_[pos_++];
            switch (e) {
              case 'n': lit += '\n'; break;
              case 't': lit += '\t'; break;
              case '\\': lit += '\\'; break;
              case '"': lit += '"'; break;
              default: return velmora::unexpected(err("invalid syntax in quoted string"));
            }
          } else {
            lit += d;
          }
        }
        act.tokens.push_back(Token{Token::Kind::String, std::move(lit)});
      } else if (c == '(' || c == ')') {
        ++pos_;
        act.tokens.push_back(Token{c == '(' ? Token::Kind::Open : Token::Kind::Close, std::string(1, c)});
      } else {
        // Pipes and variables end up here, since '|' and '$' start no token.
        return velmora::unexpected(err(fmt::format("unexpected \"{}\" in command", c)));
      }
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  int line_ = 1;
};

// These are the names that eval handles; another name is refused while parsing, before anything
// runs.
bool is_function(const std::string& name) {
  return name == "eq" || name == "ne" || name == "not" || name == "and" || name == "or";
}

// Recursive descent over the items. The nested calls of list share i_, so an inner block consumes
// its items and the outer one goes on behind its {{end}}.
class Parser {
 public:
  explicit Parser(std::vector<Item> items) : items_(std::move(items)) {}

  velmora::expected<std::vector<Node>, ParseError> run() {
    std::vector<Node> out;
    std::string stop;
    if (auto r = list(out, 0, stop); !r) return velmora::unexpected(r.error());
    // At the top level no block is open, so an {{end}} or {{else}} that stopped the list belongs
    // to nothing.
    if (!stop.empty()) return velmora::unexpected(ParseError{line_, "unexpected {{" + stop + "}}"});
    return out;
  }

 private:
  using Status = velmora::expected<void, ParseError>;

  // Parses nodes until {{end}}/{{else}} (named in `stop`) or the end.
  Status list(std::vector<Node>& out, int depth, std::string& stop) {
    while (i_ < items_.size()) {
      Item& it = items_[i_++];
      line_ = it.line;
      if (!it.action) {
        Node n;
        n.kind = Node::Kind::Text;
        n.text = std::move(it.text);
        n.line = it.line;
        out.push_back(std::move(n));
        continue;
      }
      const auto& toks = it.tokens;
      if (toks.empty()) return fail_at("missing value for command");
      if (toks[0].kind == Token::Kind::Ident && (toks[0].text == "end" || toks[0].text == "else")) {
        // The two words must stand alone; "{{else if .A}}" fails with "unexpected if in else".
        if (toks.size() != 1) return fail_at("unexpected " + toks[1].text + " in " + toks[0].text);
        stop = toks[0].text;
        return {};
      }
      if (toks[0].kind == Token::Kind::Ident && (toks[0].text == "if" || toks[0].text == "range")) {
        if (depth + 1 > kMaxDepth) return fail_at(fmt::format("max nesting depth {} exceeded", kMaxDepth));
        Node n;
        n.kind = toks[0].text == "if" ? Node::Kind::If : Node::Kind::Range;
        n.line = it.line;
        if (toks.size() == 1) return fail_at("missing value for " + toks[0].text);
        auto e = pipeline(toks, 1);
        if (!e) return velmora::unexpected(e.error());
        n.expr = std::move(*e);
        std::string inner;
        if (auto r = list(n.body, depth + 1, inner); !r) return r;
        if (inner == "else") {
          // Must be emptied, because list leaves `stop` alone when the items run out; the old
          // "else" would otherwise be reported as a second one instead of the missing end.
          inner.clear();
          if (auto r = list(n.alt, depth + 1, inner); !r) return r;
          if (inner == "else") return fail_at("expected end; found {{else}}");
        }
        // `inner` is still empty when the template ended inside the block.
        if (inner != "end") return fail_at("unexpected EOF");
        out.push_back(std::move(n));
        continue;
      }
      Node n;
      n.kind = Node::Kind::Action;
      n.line = it.line;
      auto e = pipeline(toks, 0);
      if (!e) return velmora::unexpected(e.error());
      n.expr = std::move(*e);
      out.push_back(std::move(n));
    }
    return {};
  }

  velmora::unexpected<ParseError> fail_at(std::string reason) const {
    return velmora::unexpected(ParseError{line_, std::move(reason)});
  }

  // The whole rest of the action from `from` as one expression.
  velmora::expected<Expr, ParseError> pipeline(const std::vector<Token>& toks, size_t from) {
    size_t pos = from;
    auto e = command(toks, pos, 0);
    if (!e) return e;
    // Catches operands that no function takes: "{{.A .B}}" stops behind .A and reports .B.
    if (pos != toks.size()) return fail_at("unexpected " + toks[pos].text + " in operand");
    return e;
  }

  // A function with its arguments, or one operand.
  velmora::expected<Expr, ParseError> command(const std::vector<Token>& toks, size_t& pos, int depth) {
    if (pos >= toks.size()) return fail_at("missing value for command");
    const Token& t = toks[pos];
    if (t.kind == Token::Kind::Ident) {
      if (!is_function(t.text)) return fail_at("function \"" + t.text + "\" not defined");
      Expr e;
      e.kind = Expr::Kind::Call;
      e.fn = t.text;
      e.source = t.text;
      ++pos;
      // Arguments run to the closing parenthesis or the end of the action. Thus `eq .Task
      // "outline"` becomes a call with a field and a literal, and a nested call needs its own
      // parentheses.
      while (pos < toks.size() && toks[pos].kind != Token::Kind::Close) {
        auto a = operand(toks, pos, depth);
        if (!a) return a;
        e.args.push_back(std::move(*a));
      }
      // not takes exactly one argument, ne exactly two, and and or at least one, eq at least two.
      // Executor indexes its arguments without checking again, so it depends on these limits.
      size_t want_min = e.fn == "not" ? 1 : (e.fn == "and" || e.fn == "or") ? 1 : 2;
      if (e.args.size() < want_min || (e.fn == "not" && e.args.size() != 1) || (e.fn == "ne" && e.args.size() != 2))
        return fail_at("wrong number of args for " + e.fn);
      return e;
    }
    return operand(toks, pos, depth);
  }

  // Expects `pos` to be inside the tokens, which command checks before each call. On success it
  // leaves `pos` behind the operand.
  velmora::expected<Expr, ParseError> operand(const std::vector<Token>& toks, size_t& pos, int depth) {
    const Token& t = toks[pos];
    Expr e;
    e.source = t.text;
    switch (t.kind) {
      case Token::Kind::Dot: ++pos; return e;
      case Token::Kind::Field: {
        e.kind = Expr::Kind::Field;
        // Starts behind the leading dot. For ".A.B" the first round cuts "A" and moves to 3, the
        // second cuts "B" and moves to 5, past the length of 4, which ends the loop.
        size_t start = 1;
        while (start <= t.text.size()) {
          size_t dot = t.text.find('.', start);
          if (dot == std::string::npos) dot = t.text.size();
          e.path.push_back(t.text.substr(start, dot - start));
          start = dot + 1;
        }
        ++pos;
        return e;
      }
      case Token::Kind::String:
        e.kind = Expr::Kind::Literal;
        e.literal = t.text;
        ++pos;
        return e;
      case Token::Kind::Open: {
        if (depth + 1 > kMaxDepth) return fail_at(fmt::format("max nesting depth {} exceeded", kMaxDepth));
        ++pos;
        // The inner expression is returned as it is; parentheses only group and leave no node of
        // their own.
        auto inner = command(toks, pos, depth + 1);
        if (!inner) return inner;
        if (pos >= toks.size() || toks[pos].kind != Token::Kind::Close) return fail_at("unclosed left paren");
        ++pos;
        return inner;
      }
      case Token::Kind::Ident:
        if (is_function(t.text)) return fail_at("function " + t.text + " in operand position needs parentheses");
        return fail_at("function \"" + t.text + "\" not defined");
      case Token::Kind::Close: return fail_at("unexpected right paren");
    }
    return fail_at("unexpected token");
  }

  std::vector<Item> items_;
  size_t i_ = 0;
  int line_ = 1;
};

// ---- execution ----

class Executor {
 public:
  Executor(std::string& out, std::size_t max_bytes) : out_(out), max_bytes_(max_bytes) {}

  // Runs a list of nodes against `dot` and calls itself for blocks. The recursion goes no deeper
  // than the nesting the parser admitted, and the first failure ends the run.
  velmora::expected<void, Error> run(const std::vector<Node>& nodes, const Value& dot) {
    for (const auto& n : nodes) {
      switch (n.kind) {
        case Node::Kind::Text:
          if (auto r = write(n, n.text); !r) return r;
          break;
        case Node::Kind::Action: {
          auto v = eval(n, n.expr, dot);
          if (!v) return velmora::unexpected(v.error());
          if (auto r = write(n, v->print()); !r) return r;
          break;
        }
        case Node::Kind::If: {
          auto v = eval(n, n.expr, dot);
          if (!v) return velmora::unexpected(v.error());
          // Both branches keep the current dot, unlike {{range}}, and a missing {{else}} is an
          // empty list that writes nothing.
          if (auto r = run(v->truthy() ? n.body : n.alt, dot); !r) return r;
          break;
        }
        case Node::Kind::Range: {
          auto v = eval(n, n.expr, dot);
          if (!v) return velmora::unexpected(v.error());
          // Only lists can be repeated; an empty text is an error here too, not an empty range.
          if (v->kind() != Value::Kind::List)
            return velmora::unexpected(fault(n, n.expr, "range can't iterate over " + v->print()));
          if (v->items().empty()) {
            if (auto r = run(n.alt, dot); !r) return r;
          }
          for (const auto& item : v->items()) {
            // Each element becomes the dot of the body, so outer fields can't be reached from
            // inside. `v` is the loop's own copy and keeps the elements alive.
            if (auto r = run(n.body, item); !r) return r;
          }
          break;
        }
      }
    }
    return {};
  }

 private:
  static Error fault(const Node& n, const Expr& e, const std::string& reason) {
    return Error(fmt::format("template: tpl:{}: executing at <{}>: {}", n.line, e.source, reason));
  }

  // Appends unless the output would pass its bound.
  velmora::expected<void, Error> write(const Node& n, std::string_view text) {
    // Compares with the room left, as adding the sizes could overflow. The output starts empty and
    // grows only here, so the subtraction can't wrap: with a limit of 10 and 8 bytes written, 3
    // more are refused.
    if (text.size() > max_bytes_ - out_.size())
      return velmora::unexpected(Error(
          fmt::format("template: tpl:{}: executing: output exceeds the limit of {} bytes", n.line, max_bytes_)));
    out_ += text;
    return {};
  }

  // Called once both kinds are known to be equal and comparable; numbers and booleans share the
  // numeric field.
  static bool same(const Value& a, const Value& b) {
    if (a.kind() == Value::Kind::Text) return a.text() == b.text();
    return a.number() == b.number();
  }

  velmora::expected<Value, Error> eval(const Node& n, const Expr& e, const Value& dot) {
    switch (e.kind) {
      case Expr::Kind::Dot: return dot;
      case Expr::Kind::Literal: return Value::Text(e.literal);
      case Expr::Kind::Field: {
        // Follows the path by pointer and copies only the value at its end. A missing name is an
        // error rather than an empty value, and so is a field asked of a text.
        const Value* v = &dot;
        for (const auto& name : e.path) {
          const Value* f = v->field(name);
          if (!f) {
            const char* type = v->kind() == Value::Kind::Record ? "record" : "value";
            return velmora::unexpected(fault(n, e, fmt::format("can't evaluate field {} in {}", name, type)));
          }
          v = f;
        }
        return *v;
      }
      case Expr::Kind::Call: {
        // Arguments are evaluated before the function is chosen, so and and or don't skip later
        // ones: a missing field there fails even when the first argument would decide.
        std::vector<Value> args;
        for (const auto& a : e.args) {
          auto v = eval(n, a, dot);
          if (!v) return v;
          args.push_back(std::move(*v));
        }
        if (e.fn == "not") return Value::Bool(!args[0].truthy());
        if (e.fn == "and" || e.fn == "or") {
          for (const auto& a : args) {
            // Gives back the deciding argument itself, not a boolean: or takes the first true one,
            // and the first false one, else the last. With an empty title, `or .Title "x"` yields
            // "x".
            if (a.truthy() == (e.fn == "or")) return a;
          }
          return args.back();
        }
        auto comparable = [](const Value& v) {
          return v.kind() == Value::Kind::Text || v.kind() == Value::Kind::Number || v.kind() == Value::Kind::Bool;
        };
        // Begins with the first argument so that its own kind is checked too. Text never compares
        // with a number or a boolean; mixing them is an error, not "unequal".
        for (const auto& a : args) {
          if (!comparable(a) || a.kind() != args[0].kind())
            return velmora::unexpected(fault(n, e, "incompatible types for comparison"));
        }
        bool eq = false;
        // With more than two arguments, eq holds when any later one equals the first: `eq .A "x"
        // "y"` accepts either text.
        for (size_t i = 1; i < args.size(); ++i) eq = eq || same(args[0], args[i]);
        return Value::Bool(e.fn == "eq" ? eq : !eq);
      }
    }
    return Value();
  }

  std::string& out_;
  const std::size_t max_bytes_;
};

}  // namespace

// The tree owns copies of its texts, so `text` may go away after the call.
Result<Template> Template::Parse(std::string_view text) {
  auto items = Lexer(text).run();
  if (!items) return fail(parse_error(items.error()));
  auto nodes = Parser(std::move(*items)).run();
  if (!nodes) return fail(parse_error(nodes.error()));
  Template t;
  t.root_ = std::make_shared<const std::vector<Node>>(std::move(*nodes));
  return t;
}

Result<std::string> Template::Execute(const Value& data, std::size_t max_bytes) const {
  std::string out;
  // A Template that was never parsed has no tree and renders as empty text.
  if (!root_) return out;
  auto r = Executor(out, max_bytes).run(*root_, data);
  // Output written before the failure is dropped; the caller gets the error alone.
  if (!r) return fail(r.error());
  return out;
}

}  // namespace velmora::kb::prompt
