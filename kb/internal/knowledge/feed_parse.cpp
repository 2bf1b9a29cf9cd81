/*
 * Turns RSS or Atom text into a parsedFeed by way of a libxml2 tree, and feed dates into UTC
 * timestamps. parseFeed tries read_rss and then read_atom on the root, and both copy text out of
 * the nodes, so nothing refers to the tree after it is freed. Dates pass through strict layouts,
 * read left to right by a Cursor and checked in make_time. A missing field comes out empty and an
 * unreadable date as no time; neither rejects the entry.
 */
#include "internal/knowledge/feed_parse.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <climits>
#include <memory>
#include <mutex>

#include "internal/knowledge/tags.hpp"
#include "velmora/common/utf8.hpp"

namespace velmora::kb::knowledge {

namespace {

// No document of a feed may make the reader open a file or a connection.
xmlParserInputPtr refuse_external(const char*, const char*, xmlParserCtxtPtr) { return nullptr; }

void init_libxml() {
  // Fetches run on several threads, so the setup must happen exactly once. The entity loader is a
  // process-wide setting and applies to other uses of libxml2 in the same program.
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    xmlSetExternalEntityLoader(&refuse_external);
  });
}

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};

// libxml2 keeps a namespace prefix apart from the name, so content:encoded matches "encoded" when
// its prefix is declared. The comparison is case-sensitive.
bool is_named(const xmlNode* n, std::string_view local) {
  return n->type == XML_ELEMENT_NODE && n->name && local == reinterpret_cast<const char*>(n->name);
}

std::vector<const xmlNode*> children_named(const xmlNode* parent, std::string_view local) {
  std::vector<const xmlNode*> out;
  for (const xmlNode* c = parent->children; c; c = c->next)
    if (is_named(c, local)) out.push_back(c);
  return out;
}

// The element's own character data; child elements are skipped.
std::string own_text(const xmlNode* n) {
  // Pieces are joined in document order: the text "a" followed by a CDATA section "b" gives "ab".
  std::string out;
  for (const xmlNode* c = n->children; c; c = c->next)
    if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content)
      out += reinterpret_cast<const char*>(c->content);
  return out;
}

// A field of one value: the last element of that name wins.
std::string field(const xmlNode* parent, std::string_view local) {
  std::string out;
  for (const xmlNode* c = parent->children; c; c = c->next)
    if (is_named(c, local)) out = own_text(c);
  return out;
}

// A missing attribute and an empty one both give an empty string, and callers treat them alike.
std::string attribute(const xmlNode* n, std::string_view local) {
  for (const xmlAttr* a = n->properties; a; a = a->next) {
    if (!a->name || local != reinterpret_cast<const char*>(a->name)) continue;
    std::string out;
    // libxml2 holds an attribute's value as a list of child nodes, so the pieces have to be
    // joined.
    for (const xmlNode* c = a->children; c; c = c->next)
      if (c->content) out += reinterpret_cast<const char*>(c->content);
    return out;
  }
  return {};
}

std::string trimmed(std::string_view s) { return std::string(trim_unicode_space(s)); }

std::string first_non_empty(std::string a, std::string b) {
  // A value of nothing but white space counts as empty and gives way to the second one.
  std::string ta = trimmed(a);
  return ta.empty() ? trimmed(b) : ta;
}

// Recognises RSS by structure and not by the root's name: a channel child holding at least one
// item. Returning nothing lets parseFeed go on to try Atom.
std::optional<parsedFeed> read_rss(const xmlNode* root) {
  const xmlNode* channel = nullptr;
  for (const xmlNode* c : children_named(root, "channel")) channel = c;
  if (!channel) return std::nullopt;
  auto items = children_named(channel, "item");
  if (items.empty()) return std::nullopt;
  parsedFeed f;
  f.Title = trimmed(field(channel, "title"));
  f.Description = trimmed(field(channel, "description"));
  for (const xmlNode* it : items) {
    feedItem e;
    e.Title = trimmed(field(it, "title"));
    e.Link = trimmed(field(it, "link"));
    e.GUID = trimmed(field(it, "guid"));
    // The full body is preferred, and the description serves only when that is blank.
    e.Content = first_non_empty(field(it, "encoded"), field(it, "description"));
    e.PublishedAt = parseFeedTime(field(it, "pubDate"));
    std::vector<std::string> cats;
    for (const xmlNode* c : children_named(it, "category")) cats.push_back(own_text(c));
    e.Tags = normalizeTags(cats);
    f.Items.push_back(std::move(e));
  }
  return f;
}

std::string atom_entry_link(const xmlNode* entry) {
  auto links = children_named(entry, "link");
  for (const xmlNode* l : links) {
    std::string rel = attribute(l, "rel");
    // The first link with no rel or with "alternate" is taken. Given "self" and then "alternate",
    // the second one's href is returned; given only "enclosure", the line after the loop returns
    // that one.
    if (rel.empty() || rel == "alternate") return trimmed(attribute(l, "href"));
  }
  return links.empty() ? std::string() : trimmed(attribute(links.front(), "href"));
}

std::optional<parsedFeed> read_atom(const xmlNode* root) {
  auto entries = children_named(root, "entry");
  if (entries.empty()) return std::nullopt;
  parsedFeed f;
  f.Title = trimmed(field(root, "title"));
  for (const xmlNode* en : entries) {
    feedItem e;
    e.Title = trimmed(field(en, "title"));
    e.Link = atom_entry_link(en);
    e.GUID = trimmed(field(en, "id"));
    // Only the element's own text counts, so content whose text sits entirely in child elements is
    // blank here and the summary is used.
    e.Content = first_non_empty(field(en, "content"), field(en, "summary"));
    e.PublishedAt = parseFeedTime(first_non_empty(field(en, "published"), field(en, "updated")));
    std::vector<std::string> cats;
    for (const xmlNode* c : children_named(en, "category")) {
      std::string term = trimmed(attribute(c, "term"));
      if (!term.empty()) cats.push_back(std::move(term));
    }
    e.Tags = normalizeTags(cats);
    f.Items.push_back(std::move(e));
  }
  return f;
}

// --- times -----------------------------------------------------------------

struct Cursor {
  // A view, so the text must outlive the cursor. pos never passes the end, which keeps the substr
  // calls and the subtraction in word valid.
  std::string_view s;
  std::size_t pos = 0;
  bool done() const { return pos == s.size(); }
  bool lit(std::string_view t) {
    // A mismatch leaves pos untouched; parse_rfc3339 relies on this when it tries "Z" before a
    // numeric offset.
    if (s.substr(pos, t.size()) != t) return false;
    pos += t.size();
    return true;
  }
  // Exactly `min`..`max` decimal digits.
  bool num(int min, int max, int& out) {
    int n = 0;
    long v = 0;
    // Stops after max digits: reading four from "20245" yields 2024 and leaves the 5 for the next
    // match to reject. On failure the digits stay consumed, so callers give up on the cursor.
    while (pos < s.size() && n < max && s[pos] >= '0' && s[pos] <= '9') {
      v = v * 10 + (s[pos] - '0');
      ++pos;
      ++n;
    }
    if (n < min) return false;
    out = static_cast<int>(v);
    return true;
  }
  // Three letters from the list, ASCII case ignored; the index.
  bool word(const std::string_view* list, int count, int& out) {
    if (s.size() - pos < 3) return false;
    for (int i = 0; i < count; ++i) {
      bool eq = true;
      for (int k = 0; k < 3; ++k) {
        char a = s[pos + k], b = list[i][k];
        // Setting bit 0x20 maps an upper-case ASCII letter to its lower-case form.
        if ((a | 0x20) != (b | 0x20)) eq = false;
      }
      if (eq) {
        pos += 3;
        out = i;
        return true;
      }
    }
    return false;
  }
};

constexpr std::string_view kWeekdays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01, counted in 400-year eras of years that begin in March, so that a leap day
// falls at the end. For 1970-01-01 the year becomes 1969, era 4, yoe 369, doy 306 and doe 135080;
// 584388 + 135080 - 719468 = 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first. January of year 0000 gets
  // here as -1 and must land in era -1.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // m must be within 1 to 12. make_time tests the month first, and its short-circuit keeps this
  // index in range.
  return m == 2 && leap ? 29 : kDays[m - 1];
}

std::optional<Timestamp> make_time(int y, int mo, int d, int h, int mi, int se, std::uint32_t nanos, int offset_s) {
  if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 || mi > 59 || se > 59) return std::nullopt;
  Timestamp t;
  // The offset is subtracted to reach UTC: 12:00 at +02:00 has an offset of 7200 and becomes
  // 10:00.
  t.unix_seconds = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
                   mi * 60 + se - offset_s;
  t.nanos = nanos;
  return t;
}

// Optional ".ddd" (up to nine digits) after the seconds.
bool fraction(Cursor& c, std::uint32_t& nanos) {
  nanos = 0;
  if (c.pos >= c.s.size() || (c.s[c.pos] != '.' && c.s[c.pos] != ',')) return true;
  ++c.pos;
  int n = 0;
  std::uint32_t v = 0;
  while (c.pos < c.s.size() && c.s[c.pos] >= '0' && c.s[c.pos] <= '9') {
    // A tenth digit rejects the time instead of being cut off.
    if (n == 9) return false;
    v = v * 10 + static_cast<std::uint32_t>(c.s[c.pos] - '0');
    ++c.pos;
    ++n;
  }
  if (n == 0) return false;
  // Scales to nanoseconds: ".25" gives v = 25 with n = 2, and seven multiplications make
  // 250000000.
  for (int k = n; k < 9; ++k) v *= 10;
  nanos = v;
  return true;
}

// Offsets of the zone names of RFC 822; other names count as UTC.
int zone_offset(std::string_view name) {
  struct Z {
    std::string_view n;
    int hours;
  };
  static constexpr Z kZones[] = {{"UT", 0},   {"UTC", 0},  {"GMT", 0},  {"Z", 0},    {"EST", -5}, {"EDT", -4},
                                 {"CST", -6}, {"CDT", -5}, {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}};
  for (const auto& z : kZones)
    if (z.n == name) return z.hours * 3600;
  return 0;
}

std::optional<Timestamp> parse_rfc1123(std::string_view text, bool numeric_zone) {
  Cursor c{text};
  int wd, d, mo, y, h, mi, se;
  std::uint32_t nanos;
  // The weekday must be a known name but is not compared with the date. The day needs two digits,
  // while the hour may have one.
  if (!c.word(kWeekdays, 7, wd) || !c.lit(", ") || !c.num(2, 2, d) || !c.lit(" ") || !c.word(kMonths, 12, mo) ||
      !c.lit(" ") || !c.num(4, 4, y) || !c.lit(" ") || !c.num(1, 2, h) || !c.lit(":") || !c.num(2, 2, mi) ||
      !c.lit(":") || !c.num(2, 2, se) || !fraction(c, nanos) || !c.lit(" "))
    return std::nullopt;
  int offset = 0;
  if (numeric_zone) {
    // Tested before the sign is read, since that read would otherwise go past the end.
    if (c.done()) return std::nullopt;
    char sign = c.s[c.pos++];
    int hh, mm;
    if ((sign != '+' && sign != '-') || !c.num(2, 2, hh) || !c.num(2, 2, mm) || !c.done()) return std::nullopt;
    offset = (hh * 3600 + mm * 60) * (sign == '-' ? -1 : 1);
  } else {
    std::string_view zone = c.s.substr(c.pos);
    if (zone.size() < 2 || zone.size() > 5) return std::nullopt;
    for (char ch : zone)
      if (ch < 'A' || ch > 'Z') return std::nullopt;
    offset = zone_offset(zone);
  }
  // word gives a zero-based index, hence the added one.
  return make_time(y, mo + 1, d, h, mi, se, nanos, offset);
}

std::optional<Timestamp> parse_rfc3339(std::string_view text) {
  Cursor c{text};
  int y, mo, d, h, mi, se;
  std::uint32_t nanos;
  if (!c.num(4, 4, y) || !c.lit("-") || !c.num(2, 2, mo) || !c.lit("-") || !c.num(2, 2, d) || !c.lit("T") ||
      !c.num(2, 2, h) || !c.lit(":") || !c.num(2, 2, mi) || !c.lit(":") || !c.num(2, 2, se) || !fraction(c, nanos))
    return std::nullopt;
  int offset = 0;
  if (c.lit("Z")) {
    if (!c.done()) return std::nullopt;
  } else {
    if (c.done()) return std::nullopt;
    char sign = c.s[c.pos++];
    int hh, mm;
    if ((sign != '+' && sign != '-') || !c.num(2, 2, hh) || !c.lit(":") || !c.num(2, 2, mm) || !c.done() || hh > 23 ||
        mm > 59)
      return std::nullopt;
    offset = (hh * 3600 + mm * 60) * (sign == '-' ? -1 : 1);
  }
  return make_time(y, mo, d, h, mi, se, nanos, offset);
}

}  // namespace

std::optional<Timestamp> parseFeedTime(std::string_view text) {
  std::string_view t = trim_unicode_space(text);
  if (t.empty()) return std::nullopt;
  // After the seconds comes a sign in one RFC 1123 form and a letter in the other, while RFC 3339
  // begins with a digit, so no text fits two layouts.
  if (auto v = parse_rfc1123(t, true)) return v;
  if (auto v = parse_rfc1123(t, false)) return v;
  return parse_rfc3339(t);
}

Result<parsedFeed> parseFeed(std::string_view utf8) {
  init_libxml();
  // xmlReadMemory takes its length as an int, so a larger size must be turned away before the
  // cast.
  if (utf8.size() > static_cast<std::size_t>(INT_MAX)) return fail("unsupported or empty feed");
  // No network, no DTD, no entity substitution: entity references stay
  // references and are never expanded into the fields.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  std::unique_ptr<xmlDoc, DocFree> doc(
      xmlReadMemory(utf8.data(), static_cast<int>(utf8.size()), nullptr, "UTF-8", options));
  // Malformed XML gives no document and ends in the same error as a feed without entries.
  const xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  if (root) {
    if (auto f = read_rss(root)) return std::move(*f);
    if (auto f = read_atom(root)) return std::move(*f);
  }
  return fail("unsupported or empty feed");
}

}  // namespace velmora::kb::knowledge
