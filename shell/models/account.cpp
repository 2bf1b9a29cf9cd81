#include "shell/models/account.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "shell/models/json/json_writer.hpp"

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

inline bool same_bytes(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if (n >= 8 && n <= 16) {
    std::uint64_t x[2], y[2];
    std::memcpy(&x[0], a.data(), 8);
    std::memcpy(&x[1], a.data() + n - 8, 8);
    std::memcpy(&y[0], b.data(), 8);
    std::memcpy(&y[1], b.data() + n - 8, 8);
    return x[0] == y[0] && x[1] == y[1];
  }
  return a == b;
}

// The written value of one member of an item: a span of the answer, a span
// of the scratch text, or null while unset.
struct Piece {
  bool set = false;
  bool in_scratch = false;
  std::size_t begin = 0, end = 0;
};

// The routes of a backend record by field index, the item slot of each and
// the item as written with every member unset. Empty when a field of the record has no route or
// a route names no member of the item, so that the writer declines rather
// than misreads a record it was not written for.
struct Table {
  std::vector<Route> routes;
  std::vector<int> slots;
  // The item with every member null (a list member []), and where each
  // member's value stands in it.
  std::string unset;
  std::vector<std::pair<std::size_t, std::size_t>> value_at;
  std::array<std::int8_t, 64> by_hash{};

  static std::size_t hash(std::string_view key) {
    return (key.size() * 7 + static_cast<unsigned char>(key.front()) * 31 + static_cast<unsigned char>(key.back())) &
           63;
  }
  // The field index of a key, or -1 for an undeclared one.
  int find(std::string_view key) const {
    if (key.empty()) return -1;
    for (std::size_t h = hash(key);; h = (h + 1) & 63) {
      int i = by_hash[h];
      if (i < 0 || same_bytes(routes[static_cast<std::size_t>(i)].key, key)) return i;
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
    Piece dropped;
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

  // The item: the unset item with the value of each set member in place of
  // its null. Sized first and copied in once; the room grows by doubling.
  void emit(std::string& out, const Table& t, const Piece* pieces) const {
    std::array<std::string_view, 32> values;
    const std::size_t n = t.value_at.size();
    std::size_t size = t.unset.size();
    for (std::size_t i = 0; i < n; ++i) {
      const Piece& p = pieces[i];
      if (!p.set) continue;
      values[i] = std::string_view((p.in_scratch ? s_.pieces.data() : text_.data()) + p.begin, p.end - p.begin);
      size += values[i].size() - (t.value_at[i].second - t.value_at[i].first);
    }
    const std::size_t at = out.size();
    if (out.capacity() < at + size) out.reserve(std::max(at + size, 2 * out.capacity()));
    out.resize(at + size);
    char* p = out.data() + at;
    const char* unset = t.unset.data();
    std::size_t from = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!pieces[i].set) continue;
      p = put_bytes(p, unset + from, t.value_at[i].first - from);
      p = put_bytes(p, values[i].data(), values[i].size());
      from = t.value_at[i].second;
    }
    put_bytes(p, unset + from, t.unset.size() - from);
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

}  // namespace

bool AccountItemWriter::operator()(TextReader& r, Writer& w) { return ItemWriter(r, outer_, inner_).account(w.out()); }

}  // namespace velmora::shell
