#include "shell/models/account.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "shell/models/envelope.hpp"
#include "shell/models/json/byte_scan.hpp"
#include "shell/models/json/json_writer.hpp"
#include "velmora/common/utf8.hpp"

namespace velmora::shell {

std::optional<std::uint64_t> id_from_text(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t out = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return out;
}

namespace {

bool has_any(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }

// Reads a loosely typed value where it stands and gives its identifier, as
// id_from_json_value defines it. A tree reading keeps every negative integer
// (-0 included) signed and every number with a fraction or an exponent
// floating point: neither is an identifier.
bool read_loose_id(json::TextReader& r, std::string& decoded, std::optional<std::uint64_t>& id) {
  id.reset();
  int c = r.peek_ws();
  if (c == '"') {
    std::string_view v;
    if (!r.read_string_view(v, decoded)) return false;
    id = id_from_text(v);
    return true;
  }
  std::size_t at = r.pos();
  if (!json::check_value(r)) return false;
  if (c >= '0' && c <= '9') {
    std::string_view n = r.text().substr(at, r.pos() - at);
    std::uint64_t v;
    if (!has_any(n, ".eE") && std::from_chars(n.data(), n.data() + n.size(), v).ec == std::errc()) id = v;
  }
  return true;
}

}  // namespace

std::optional<std::uint64_t> id_from_json_value(const std::optional<json::RawValue>& v) {
  if (!v) return std::nullopt;
  json::TextReader r(v->text);
  std::string decoded;
  std::optional<std::uint64_t> id;
  if (!read_loose_id(r, decoded, id)) return std::nullopt;
  return id;
}

std::optional<std::string> json_value_to_text(const std::optional<json::RawValue>& v) {
  if (!v) return std::nullopt;
  json::TextReader r(v->text);
  int c = r.peek_ws();
  if (c == 'n') return std::nullopt;
  std::string out;
  if (c == '"') {
    if (!r.read_string(out)) return std::nullopt;
    return out;
  }
  json::Writer w(out);
  if (!json::write_tree_form(r, w)) return std::nullopt;
  return out;
}

AccountItem account_item_from_raw(AccountRaw raw) {
  AccountItem item;
  item.id = raw.id;
  item.name = std::move(raw.name);
  item.avatar = std::move(raw.avatar);
  item.login = raw.login;
  item.host = std::move(raw.host);
  item.manager_addr = std::move(raw.manager_addr);
  item.login_time = std::move(raw.login_time);
  item.created_at = std::move(raw.created_at);
  item.platform_id = raw.platform_id;
  item.sort = raw.sort;
  item.fingerprint = id_from_json_value(raw.fingerprint);
  item.flags = json_value_to_text(raw.flags);
  item.proxy_id = id_from_json_value(raw.proxy_id);
  if (raw.platform) {
    item.platform_name = std::move(raw.platform->name);
    item.platform_icon = std::move(raw.platform->icon);
    item.plat_type = std::move(raw.platform->plat_type);
  }
  if (raw.categories) item.categories = std::move(*raw.categories);
  item.remark = std::move(raw.remark);
  return item;
}

std::vector<AccountItem> account_items_from_raw(std::optional<std::vector<AccountRaw>> raw) {
  return json::convert_list<AccountItem>(std::move(raw), account_item_from_raw);
}

// ---- the one-pass item writer -----------------------------------------

namespace {

using json::TextReader;
using json::Writer;

// How a member of a backend record is read, and what it gives the item.
enum class Kind {
  Unsigned,   // an unsigned integer within `max`, written as it stands
  Signed,     // a signed 64-bit integer
  Text,       // a string
  Bool,       // a boolean
  LooseId,    // any JSON value: its identifier, if any
  LooseText,  // any JSON value: a string's content or the value's JSON text
  Platform,   // the embedded platform: its name, icon and type
  Categories,
};

struct Route {
  std::string_view key;
  Kind kind;
  std::string_view item_key;  // empty: read and dropped
  std::uint64_t max = UINT64_MAX;
};

// Short copies and comparisons inline: the members' heads and values are
// mostly a few bytes long, where a call of the library's routine costs more
// than the bytes.
inline char* put_bytes(char* p, const char* s, std::size_t n) {
  if (n >= 8 && n <= 16) {
    std::memcpy(p, s, 8);
    std::memcpy(p + n - 8, s + n - 8, 8);
  } else if (n >= 4 && n < 8) {
    std::memcpy(p, s, 4);
    std::memcpy(p + n - 4, s + n - 4, 4);
  } else if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) p[i] = s[i];
  } else {
    std::memcpy(p, s, n);
  }
  return p + n;
}

// The written value of one member of an item: a span of the answer, a span
// of the scratch text, or null while unset. Left uninitialised by default:
// a record's pieces are many, and only `set` needs clearing (unset_all).
struct Piece {
  bool set;
  bool in_scratch;
  std::size_t begin, end;
};

template <std::size_t N>
void unset_all(std::array<Piece, N>& pieces) {
  for (Piece& p : pieces) p.set = false;
}

// The routes of a backend record by field index, the item slot of each and
// the item as written with every member unset. Empty when a field of the record has no route or
// a route names no member of the item, so that the writer declines rather
// than misreads a record it was not written for.
struct Table {
  std::vector<Route> routes;
  std::vector<int> slots;
  std::vector<std::string> heads;  // each key as it stands in a compact text: "key":
  // The item with every member null (a list member []), and where each
  // member's value stands in it.
  std::string unset;
  std::vector<std::pair<std::size_t, std::size_t>> value_at;
  std::array<std::int8_t, 64> by_hash{};

  static std::size_t hash(std::string_view key) {
    return (key.size() * 7 + static_cast<unsigned char>(key.front()) * 31 + static_cast<unsigned char>(key.back())) &
           63;
  }
  bool is(std::size_t i, std::string_view key) const {
    std::string_view k = routes[i].key;
    return k.size() == key.size() && json::same_bytes(k.data(), key.data(), k.size());
  }
  // The field index of a key, or -1 for an undeclared one.
  int find(std::string_view key) const {
    if (key.empty()) return -1;
    for (std::size_t h = hash(key);; h = (h + 1) & 63) {
      int i = by_hash[h];
      if (i < 0 || is(static_cast<std::size_t>(i), key)) return i;
    }
  }
};

template <class Raw, class Item, std::size_t N>
Table make_table(const std::array<Route, N>& list, std::string_view list_key = {}) {
  const auto& raw = json::RecordTraits<Raw>::decl();
  const auto& item = json::RecordTraits<Item>::decl();
  Table t;
  t.by_hash.fill(-1);
  if (raw.fields.size() > 32 || item.fields.size() > 32) return {};
  for (const auto& f : raw.fields) {
    const Route* found = nullptr;
    for (const auto& r : list)
      if (r.key == f.key) found = &r;
    int slot = found && !found->item_key.empty() ? item.find(found->item_key) : -1;
    if (!found || f.key.empty() || (!found->item_key.empty() && slot < 0)) return {};
    std::size_t h = Table::hash(f.key);
    while (t.by_hash[h] >= 0) h = (h + 1) & 63;
    t.by_hash[h] = static_cast<std::int8_t>(t.routes.size());
    t.routes.push_back(*found);
    t.slots.push_back(slot);
    t.heads.push_back("\"" + std::string(f.key) + "\":");
  }
  t.unset = "{";
  for (const auto& f : item.fields) {
    t.unset += std::string_view(f.head).substr(t.unset.size() == 1 ? 1 : 0);
    std::size_t at = t.unset.size();
    t.unset += f.key == list_key ? "[]" : "null";
    t.value_at.emplace_back(at, t.unset.size());
  }
  t.unset += "}";
  return t;
}

const Table& account_table() {
  static const Table t = make_table<AccountRaw, AccountItem>(
      std::array{
          Route{"id", Kind::Unsigned, "id"},
          Route{"created_at", Kind::Text, "created_at"},
          Route{"updated_at", Kind::Text, ""},
          Route{"name", Kind::Text, "name"},
          Route{"avatar", Kind::Text, "avatar"},
          Route{"login", Kind::Bool, "login"},
          Route{"host", Kind::Text, "host"},
          Route{"manager_addr", Kind::Text, "manager_addr"},
          Route{"login_time", Kind::Text, "login_time"},
          Route{"platform_id", Kind::Unsigned, "platform_id"},
          Route{"sort", Kind::Signed, "sort"},
          Route{"fingerprint", Kind::LooseId, "fingerprint"},
          Route{"flags", Kind::LooseText, "flags"},
          Route{"proxy_id", Kind::LooseId, "proxy_id"},
          Route{"platform", Kind::Platform, ""},
          Route{"categories", Kind::Categories, "categories"},
          Route{"remark", Kind::Text, "remark"},
      },
      "categories");
  return t;
}

// The platform's members land in the account item's slots.
const Table& platform_table() {
  static const Table t = make_table<PlatformRaw, AccountItem>(std::array{
      Route{"id", Kind::Unsigned, ""},
      Route{"created_at", Kind::Text, ""},
      Route{"updated_at", Kind::Text, ""},
      Route{"name", Kind::Text, "platform_name"},
      Route{"plat_type", Kind::Text, "plat_type"},
      Route{"icon", Kind::Text, "platform_icon"},
      Route{"login_path", Kind::Text, ""},
      Route{"status", Kind::Unsigned, "", UINT8_MAX},
      Route{"article", Kind::Bool, ""},
      Route{"graph_text", Kind::Bool, ""},
      Route{"video", Kind::Bool, ""},
  });
  return t;
}

const Table& category_table() {
  static const Table t = make_table<CategoryRaw, CategoryRaw>(std::array{
      Route{"id", Kind::Unsigned, "id"},
      Route{"name", Kind::Text, "name"},
      Route{"description", Kind::Text, "description"},
      Route{"account_count", Kind::Signed, "account_count"},
      Route{"created_at", Kind::Text, "created_at"},
      Route{"updated_at", Kind::Text, "updated_at"},
  });
  return t;
}

// The bytes of the set pieces' values.
std::size_t value_bytes(const Table& t, const Piece* pieces) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < t.value_at.size(); ++i)
    if (pieces[i].set) n += pieces[i].end - pieces[i].begin;
  return n;
}

// The item: the unset item with the value of each set member in place of
// its null, a member's value standing in `text` or in `scratch`, whose
// values come to at most `value_bytes_at_most`. Written in one pass into
// room for that many, without clearing it first; the room grows by
// doubling.
void emit_item(std::string& out, const Table& t, const Piece* pieces, std::string_view text, std::string_view scratch,
               std::size_t value_bytes_at_most) {
  const std::size_t at = out.size();
  const std::size_t most = at + t.unset.size() + value_bytes_at_most;
  if (out.capacity() < most) out.reserve(std::max(most, 2 * out.capacity()));
  out.resize_and_overwrite(most, [&](char* begin, std::size_t) {
    char* p = begin + at;
    const char* unset = t.unset.data();
    std::size_t from = 0;
    for (std::size_t i = 0; i < t.value_at.size(); ++i) {
      const Piece& v = pieces[i];
      if (!v.set) continue;
      p = put_bytes(p, unset + from, t.value_at[i].first - from);
      p = put_bytes(p, (v.in_scratch ? scratch.data() : text.data()) + v.begin, v.end - v.begin);
      from = t.value_at[i].second;
    }
    p = put_bytes(p, unset + from, t.unset.size() - from);
    return static_cast<std::size_t>(p - begin);
  });
}

// Reads records where they stand into pieces and writes items from them.
class ItemWriter {
 public:
  using Scratch = AccountItemWriter::Scratch;
  ItemWriter(TextReader& r, Scratch& s, Scratch& inner) : r_(r), text_(r.text()), s_(s), inner_(inner) {}

  bool account(std::string& out) {
    const Table& t = account_table();
    std::array<Piece, 18> pieces{};
    if (t.routes.empty() || t.value_at.size() != pieces.size()) return false;
    s_.pieces.clear();
    if (!record(t, pieces.data())) return false;
    emit(out, t, pieces.data());
    return true;
  }

 private:
  // The members of one record in object form into `pieces`; no other form.
  bool record(const Table& t, Piece* pieces) {
    if (r_.peek_ws() != '{' || !r_.enter()) return false;
    r_.advance();
    std::uint32_t seen = 0;
    bool first = true, done = false;
    std::string_view key;
    for (;;) {
      if (!r_.next_member(first, done, key)) return false;
      if (done) break;
      int i = t.find(key);
      if (i < 0) {
        if (!r_.skip_value()) return false;
        continue;
      }
      std::size_t idx = static_cast<std::size_t>(i);
      if (seen & (std::uint32_t{1} << idx)) return false;
      seen |= std::uint32_t{1} << idx;
      int slot = t.slots[idx];
      if (!member(t.routes[idx], slot < 0 ? nullptr : &pieces[slot], pieces)) return false;
    }
    r_.leave();
    return true;
  }

  bool member(const Route& route, Piece* piece, Piece* pieces) {
    Piece dropped{};
    Piece& p = piece ? *piece : dropped;
    int c = r_.peek_ws();
    if (c == 'n') return r_.read_null();  // none: the piece stays null
    std::size_t at = r_.pos();
    switch (route.kind) {
      case Kind::Unsigned: {
        std::uint64_t v;
        if (!r_.read_unsigned(v, route.max, "u64")) return false;
        return as_read(p, at), true;
      }
      case Kind::Signed: {
        std::int64_t v;
        if (!r_.read_signed(v, INT64_MIN, INT64_MAX, "i64")) return false;
        if (v == 0 && text_[at] == '-') return written(p, [](Writer& w) { w.integer(0); }), true;
        return as_read(p, at), true;
      }
      case Kind::Bool: {
        bool b;
        if (!r_.read_bool(b)) return false;
        return as_read(p, at), true;
      }
      case Kind::Text: return text(p, at);
      case Kind::LooseId: return loose_id(p, c);
      case Kind::LooseText: return c == '"' ? text(p, at) : loose_text(p);
      case Kind::Platform: return record(platform_table(), pieces);
      case Kind::Categories: return categories(p);
    }
    return false;
  }

  // A string without escapes is written as it stands; one with escapes as
  // its content written anew.
  bool text(Piece& p, std::size_t at) {
    std::string_view v;
    if (!r_.read_string_view(v, s_.decoded)) return false;
    if (v.data() >= text_.data() && v.data() <= text_.data() + text_.size()) return as_read(p, at), true;
    return written(p, [&](Writer& w) { w.string(v); }), true;
  }

  // As id_from_json_value over the value: a number that is an identifier
  // as it stands, one from a string written anew.
  bool loose_id(Piece& p, int c) {
    const std::size_t at = r_.pos();
    std::optional<std::uint64_t> id;
    if (!read_loose_id(r_, s_.decoded, id)) return false;
    if (id && c == '"') written(p, [&](Writer& w) { w.integer(*id); });
    else if (id) as_read(p, at);
    return true;
  }

  // As json_value_to_text over a value other than a string: the compact
  // JSON text its tree writes, as a string.
  bool loose_text(Piece& p) {
    s_.compact.clear();
    Writer cw(s_.compact);
    if (!json::write_tree_form(r_, cw)) return false;
    written(p, [&](Writer& w) { w.string(s_.compact); });
    return true;
  }

  // The list is written into the scratch text as it is read; the escaped
  // texts of each category go to a scratch text of their own.
  bool categories(Piece& p) {
    if (r_.peek_ws() != '[' || !r_.enter()) return false;
    r_.advance();
    const Table& t = category_table();
    if (t.routes.empty() || t.value_at.size() != 6) return false;
    ItemWriter inner(r_, inner_, inner_);
    const std::size_t begin = s_.pieces.size();
    s_.pieces.push_back('[');
    bool first = true, done = false;
    for (;;) {
      if (!r_.next_element(first, done)) return false;
      if (done) break;
      if (s_.pieces.size() > begin + 1) s_.pieces.push_back(',');
      std::array<Piece, 6> pieces{};
      inner_.pieces.clear();
      if (!inner.record(t, pieces.data())) return false;
      inner.emit(s_.pieces, t, pieces.data());
    }
    r_.leave();
    s_.pieces.push_back(']');
    p = Piece{true, true, begin, s_.pieces.size()};
    return true;
  }

  void emit(std::string& out, const Table& t, const Piece* pieces) const {
    emit_item(out, t, pieces, text_, s_.pieces, value_bytes(t, pieces));
  }

  // The value just read, from `at` on, as it stands in the answer.
  void as_read(Piece& p, std::size_t at) { p = Piece{true, false, at, r_.pos()}; }
  template <class F>
  void written(Piece& p, F&& write) {
    std::size_t begin = s_.pieces.size();
    Writer w(s_.pieces);
    write(w);
    p = Piece{true, true, begin, s_.pieces.size()};
  }

  TextReader& r_;
  std::string_view text_;
  Scratch& s_;
  Scratch& inner_;
};

// The usual element of a compact answer read with pointers alone: members
// without white space, keys and strings without escapes, integers in their
// short plain form, and a loosely typed `flags` object of plain members in
// ascending key order. Null for anything else, with nothing written: the
// element is then read by ItemWriter, which gives the same bytes and the
// exact fault texts. Strings are not checked for UTF-8 here; the caller has
// checked the whole answer once.
class CompactItemWriter {
 public:
  using Scratch = AccountItemWriter::Scratch;
  using KeyOrder = AccountItemWriter::KeyOrder;
  CompactItemWriter(std::string_view text, Scratch& s, Scratch& inner, AccountItemWriter::KeyOrders& orders)
      : base_(text.data()), end_(text.data() + text.size()), text_(text), s_(s), inner_(inner), orders_(orders) {}

  // The element at `at`: its item written to `out`, and where it ends.
  const char* account(std::size_t at, std::string& out) {
    const Table& t = account_table();
    std::array<Piece, 18> pieces;
    unset_all(pieces);
    if (t.routes.empty() || t.value_at.size() != pieces.size()) return nullptr;
    s_.pieces.clear();
    const char* p = record(base_ + at, t, orders_.account, pieces.data(), pieces.data(), s_);
    // The values read stand apart within the element, those written anew
    // within the scratch text.
    if (p)
      emit_item(out, t, pieces.data(), text_, s_.pieces, static_cast<std::size_t>(p - base_) - at + s_.pieces.size());
    return p;
  }

 private:
  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // The members of a record into the pieces of `slots`; the platform's land
  // in `pieces`, the account's own.
  const char* record(const char* p, const Table& t, KeyOrder& order, Piece* slots, Piece* pieces, Scratch& s) {
    if (p >= end_ || *p != '{') return nullptr;
    ++p;
    if (p < end_ && *p == '}') return p + 1;
    std::uint32_t seen = 0;
    std::size_t place = 0;
    for (;;) {
      // The key at this place in the last record first, then the table.
      int i = place < order.size() ? order[place] : -1;
      const char* v;
      if (const std::string* head = i < 0 ? nullptr : &t.heads[static_cast<std::size_t>(i)];
          head && static_cast<std::size_t>(end_ - p) >= head->size() &&
          json::same_bytes(p, head->data(), head->size())) {
        v = p + head->size();
      } else {
        if (p >= end_ || *p != '"') return nullptr;
        const char* q = json::short_plain_string_end(p + 1, end_);
        if (!q || q + 1 >= end_ || q[1] != ':') return nullptr;
        i = t.find(std::string_view(p + 1, static_cast<std::size_t>(q - p - 1)));
        if (i < 0) return nullptr;
        if (place < order.size()) order[place] = static_cast<std::int8_t>(i);
        v = q + 2;
      }
      ++place;
      const auto idx = static_cast<std::size_t>(i);
      if (seen & (std::uint32_t{1} << idx)) return nullptr;
      seen |= std::uint32_t{1} << idx;
      const int slot = t.slots[idx];
      Piece dropped{};
      p = value(v, t.routes[idx], slot < 0 ? dropped : slots[slot], pieces, s);
      if (!p || p >= end_) return nullptr;
      if (*p == '}') return p + 1;
      if (*p != ',') return nullptr;
      ++p;
    }
  }

  const char* value(const char* p, const Route& route, Piece& piece, Piece* pieces, Scratch& s) {
    if (p >= end_) return nullptr;
    if (*p == 'n') return literal(p, "null");
    const char* q = nullptr;
    switch (route.kind) {
      case Kind::Unsigned: q = unsigned_int(p, route.max); break;
      case Kind::Signed: q = *p == '-' ? negative_int(p) : unsigned_int(p, INT64_MAX); break;
      case Kind::Bool: q = *p == 't' ? literal(p, "true") : literal(p, "false"); break;
      case Kind::Text: q = plain_string(p); break;
      case Kind::LooseId: return loose_id(p, piece);
      case Kind::LooseText: return *p == '{' ? flags_object(p, piece, s) : set(piece, p, plain_string(p));
      case Kind::Platform: return record(p, platform_table(), orders_.platform, pieces, pieces, s);
      case Kind::Categories: return categories(p, piece, s);
    }
    return set(piece, p, q);
  }

  const char* set(Piece& piece, const char* from, const char* to) {
    if (to) piece = Piece{true, false, static_cast<std::size_t>(from - base_), static_cast<std::size_t>(to - base_)};
    return to;
  }

  const char* literal(const char* p, std::string_view word) {
    if (static_cast<std::size_t>(end_ - p) < word.size() || !json::same_bytes(p, word.data(), word.size()))
      return nullptr;
    return p + word.size();
  }

  // Digits without a leading zero (a lone 0 is fine), at most 19 of them,
  // within `max`; the byte after them is checked by the caller, which takes
  // only a comma or a closing bracket there.
  const char* unsigned_int(const char* p, std::uint64_t max) {
    const char* q = p;
    std::uint64_t v = 0;
    while (q < end_ && digit(*q) && q - p < 20) v = v * 10 + static_cast<std::uint64_t>(*q++ - '0');
    const std::ptrdiff_t n = q - p;
    if (n == 0 || n > 19 || (n > 1 && *p == '0') || v > max) return nullptr;
    return q;
  }
  // A minus and at most 18 digits, not zero: -0 is written anew as 0.
  const char* negative_int(const char* p) {
    const char* q = unsigned_int(p + 1, INT64_MAX);
    if (!q || q - p > 19 || p[1] == '0') return nullptr;
    return q;
  }

  // A string without escapes or control characters.
  const char* plain_string(const char* p) {
    if (*p != '"') return nullptr;
    const char* q = json::find_special<false>(p + 1, end_);
    return q < end_ && *q == '"' ? q + 1 : nullptr;
  }

  // As id_from_json_value: a plain integer as it stands, a string of digits
  // as the integer it spells (the same digits without the quotes), true,
  // false and other strings as none.
  const char* loose_id(const char* p, Piece& piece) {
    if (*p == '"') {
      const char* q = plain_string(p);
      if (!q) return nullptr;
      const char* content = p + 1;
      const char* close = q - 1;
      if (close == content) return q;
      if (*content == '+') return nullptr;
      bool digits = true;
      for (const char* c = content; c < close && digits; ++c) digits = digit(*c);
      if (!digits) return q;
      if (unsigned_int(content, UINT64_MAX) != close) return nullptr;
      set(piece, content, close);
      return q;
    }
    if (*p == 't') return literal(p, "true");
    if (*p == 'f') return literal(p, "false");
    return set(piece, p, unsigned_int(p, UINT64_MAX));
  }

  // An object of plain members in strictly ascending key order whose values
  // are plain strings, short integers, booleans or null. Its tree form is
  // then the object's text as it stands, so the item holds that text as a
  // JSON string: each quotation mark escaped, nothing else to escape.
  const char* flags_object(const char* p, Piece& piece, Scratch& s) {
    const char* const open = p;
    std::size_t quotes = 0;
    ++p;
    if (p < end_ && *p == '}') return loose_object_text(open, p + 1, 0, piece, s);
    std::string_view last;
    for (;;) {
      const char* q = p < end_ ? plain_string(p) : nullptr;
      if (!q || q >= end_ || *q != ':') return nullptr;
      std::string_view key(p + 1, static_cast<std::size_t>(q - p - 2));
      if (last.data() && !(last < key)) return nullptr;
      last = key;
      quotes += 2;
      const char* v = q + 1;
      if (v >= end_) return nullptr;
      const char* e;
      switch (*v) {
        case '"':
          e = plain_string(v);
          quotes += 2;
          break;
        case 'n': e = literal(v, "null"); break;
        case 't': e = literal(v, "true"); break;
        case 'f': e = literal(v, "false"); break;
        case '-': e = negative_int(v); break;
        default: e = unsigned_int(v, INT64_MAX);
      }
      if (!e || e >= end_) return nullptr;
      if (*e == '}') return loose_object_text(open, e + 1, quotes, piece, s);
      if (*e != ',') return nullptr;
      p = e + 1;
    }
  }

  // The text [from, to), holding `quotes` quotation marks and no other byte
  // to escape, as a JSON string in the scratch text.
  const char* loose_object_text(const char* from, const char* to, std::size_t quotes, Piece& piece, Scratch& s) {
    std::string& out = s.pieces;
    const std::size_t begin = out.size();
    out.resize(begin + static_cast<std::size_t>(to - from) + quotes + 2);
    char* w = out.data() + begin;
    *w++ = '"';
    for (const char* c = from; c < to; ++c) {
      if (*c == '"') *w++ = '\\';
      *w++ = *c;
    }
    *w++ = '"';
    piece = Piece{true, true, begin, out.size()};
    return to;
  }

  const char* categories(const char* p, Piece& piece, Scratch& s) {
    if (*p != '[') return nullptr;
    const Table& t = category_table();
    if (t.routes.empty() || t.value_at.size() != 6) return nullptr;
    const std::size_t begin = s.pieces.size();
    s.pieces.push_back('[');
    ++p;
    if (p < end_ && *p == ']') {
      s.pieces.push_back(']');
      piece = Piece{true, true, begin, s.pieces.size()};
      return p + 1;
    }
    for (;;) {
      std::array<Piece, 6> pieces;
      unset_all(pieces);
      inner_.pieces.clear();
      const char* element = p;
      p = record(p, t, orders_.category, pieces.data(), pieces.data(), inner_);
      if (!p || p >= end_) return nullptr;
      emit_item(s.pieces, t, pieces.data(), text_, inner_.pieces,
                static_cast<std::size_t>(p - element) + inner_.pieces.size());
      if (*p == ']') break;
      if (*p != ',') return nullptr;
      s.pieces.push_back(',');
      ++p;
    }
    s.pieces.push_back(']');
    piece = Piece{true, true, begin, s.pieces.size()};
    return p + 1;
  }

  const char* base_;
  const char* end_;
  std::string_view text_;
  Scratch& s_;
  Scratch& inner_;
  AccountItemWriter::KeyOrders& orders_;
};

}  // namespace

bool AccountItemWriter::operator()(TextReader& r, Writer& w) {
  const std::string_view text = r.text();
  // Within one list the elements come at growing positions: an element at
  // or before the last one, or in another text, starts another list, whose
  // text may be new in the same place.
  if (!known_utf8_ && (text.data() != checked_.data() || text.size() != checked_.size() || r.pos() <= last_at_)) {
    checked_ = text;
    utf8_ok_ = utf8_valid(text);
  }
  last_at_ = r.pos();
  if (known_utf8_ || utf8_ok_) {
    // The reader is moved past the element only when it was taken.
    if (const char* end = CompactItemWriter(text, outer_, inner_, orders_).account(r.pos(), w.out())) {
      r = TextReader(text, static_cast<std::size_t>(end - text.data()), r.depth());
      return true;
    }
  }
  return ItemWriter(r, outer_, inner_).account(w.out());
}

bool account_list_reply_in_pieces(std::string_view answer, std::string& reply, bool utf8_checked,
                                  const json::ListSplit& split) {
  if (!utf8_checked && !utf8_valid(answer)) return false;
  reply.assign(1, '[');
  std::int32_t code = 0;
  std::string msg;
  const bool ok = detail::read_envelope_with(answer, code, msg, [&](TextReader& r) {
    return json::write_list_in_pieces(
        r, reply,
        [] {
          return [w = AccountItemWriter(AccountItemWriter::Text::WellFormedUtf8)](TextReader& r,
                                                                                  std::string& out) mutable {
            Writer writer(out);
            return w(r, writer);
          };
        },
        split);
  });
  reply.push_back(']');
  return ok && is_success_code(code);
}

}  // namespace velmora::shell
