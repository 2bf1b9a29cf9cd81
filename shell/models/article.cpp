#include "shell/models/article.hpp"

#include <array>
#include <charconv>
#include <cstring>

#include "shell/models/envelope.hpp"
#include "shell/models/json/byte_scan.hpp"
#include "velmora/common/utf8.hpp"

namespace velmora::shell {

namespace {

// What the scan for a markdown's first local image found.
enum class ImageScan { found, none, unknown };

// The scan of first_markdown_image_url, the target a view into `md`. With
// `json_escapes`, `md` is a JSON string's content as written, escapes left
// in: the scan then finds what it would in the decoded text as long as no
// \u escape lies within what it looks at (every other escape decodes to,
// and is written with, none of "![]()", so the marks stand where they stand
// either way) and no target it weighs holds an escape; else unknown.
ImageScan markdown_image_target(std::string_view md, bool json_escapes, std::string_view& out) {
  auto unicode_escape_before = [&](std::size_t end) {
    return json_escapes && md.substr(0, end).find("\\u") != std::string_view::npos;
  };
  std::size_t pos = 0;
  for (;;) {
    std::size_t bang = md.find("![", pos);
    if (bang == std::string_view::npos) return unicode_escape_before(md.size()) ? ImageScan::unknown : ImageScan::none;
    pos = bang + 2;
    std::size_t open = md.find("](", pos);
    if (open == std::string_view::npos) continue;
    std::size_t close = md.find(')', open + 2);
    if (close == std::string_view::npos) continue;
    std::string_view inner = md.substr(open + 2, close - open - 2);
    if (json_escapes && inner.find('\\') != std::string_view::npos) return ImageScan::unknown;
    std::string_view target = trim_unicode_space(inner);
    if (target.empty() || target.starts_with("http://") || target.starts_with("https://") ||
        target.starts_with("data:"))
      continue;
    if (unicode_escape_before(close)) return ImageScan::unknown;
    out = target;
    return ImageScan::found;
  }
}

}  // namespace

std::optional<std::string> first_markdown_image_url(std::string_view md) {
  std::string_view target;
  if (markdown_image_target(md, false, target) == ImageScan::found) return std::string(target);
  return std::nullopt;
}

namespace {

std::optional<std::string> first_of(std::optional<std::vector<std::string>>& list) {
  if (!list || list->empty()) return std::nullopt;
  return std::move(list->front());
}

// The cover: the article's own when not empty; else the first thumbnail;
// else by publish type (1 with autoThumb: the markdown's first local image
// and nothing further; 3: none); else the first file.
std::optional<std::string> cover_of(ArticleRaw& raw) {
  if (raw.cover && !raw.cover->empty()) return std::move(raw.cover);
  PublishDataRaw none;
  PublishDataRaw& pd = raw.publish_data ? *raw.publish_data : none;
  if (auto thumb = first_of(pd.thumb)) return thumb;
  if (raw.publish_type == 1 && pd.autoThumb == true)
    return pd.markdown ? first_markdown_image_url(*pd.markdown) : std::nullopt;
  if (raw.publish_type == 3) return std::nullopt;
  return first_of(pd.files);
}

}  // namespace

ArticleItem article_item_from_raw(ArticleRaw raw) {
  ArticleItem item;
  item.cover = cover_of(raw);
  item.id = raw.id;
  item.title = std::move(raw.title);
  item.desc = std::move(raw.desc);
  if (raw.publish_data) {
    if (raw.publish_data->title) item.title = std::move(raw.publish_data->title);
    if (raw.publish_data->desc) item.desc = std::move(raw.publish_data->desc);
  }
  item.status = raw.status;
  item.publish_status = raw.publish_status;
  item.publish_type = raw.publish_type;
  item.created_at = std::move(raw.created_at);
  item.updated_at = std::move(raw.updated_at);
  return item;
}

ArticleDetail article_detail_from_raw(ArticleRaw raw) {
  ArticleDetail d;
  d.id = raw.id;
  d.publish_type = raw.publish_type;
  d.status = raw.status;
  if (raw.publish_data) {
    PublishDataRaw& pd = *raw.publish_data;
    d.publish_data = ArticlePublishData{std::move(pd.title), std::move(pd.desc), std::move(pd.files),
                                        std::move(pd.thumb), std::move(pd.markdown)};
  }
  return d;
}

ArticlePage article_page_from(ArticleListData data, const PageParams& page) {
  ArticlePage out;
  out.list.reserve(data.list.size());
  for (auto& a : data.list) out.list.push_back(article_item_from_raw(std::move(a)));
  out.total = data.pager ? data.pager->total : 0;
  out.page = page.current.value_or(1);
  out.page_size = page.size.value_or(20);
  return out;
}

// ---- the list reply in one pass -------------------------------------------
//
// Records that mirror ArticleRaw and PublishDataRaw key for key, in the same
// order and with the same rules, so that the record reader takes exactly
// what it takes for them; their strings stay where they were read.

namespace {

// A string member read in place: a view into the answer when it has no
// escapes (its JSON text is then the answer's bytes between quotes), else
// into its own decoded copy, whose room is kept from element to element.
struct TextPass {
  bool has = false;  // a string, not absent or null
  std::string_view text;
  std::string decoded;
  bool escaped() const { return text.data() == decoded.data(); }
};

// A string member whose decoded value the reply needs seldom (markdown) or
// never (content, pub_hash). The scan keeps its JSON text as written, its
// escapes checked but left in (`undecoded` when it has any); the record
// reader keeps it as a TextPass.
struct WrittenTextPass : TextPass {
  bool undecoded = false;
};

// A list of strings of which only the first is used; every one is read.
struct FirstTextPass {
  TextPass first;  // has: the list is there and not empty
  std::string rest;
};

struct PublishDataPass {
  TextPass title, desc;
  FirstTextPass files, thumb;
  WrittenTextPass content, markdown;
  std::optional<bool> autoThumb, syncDraft, headless;
  void reset() {
    for (TextPass* t : std::initializer_list<TextPass*>{&title, &desc, &files.first, &thumb.first, &content, &markdown})
      t->has = false;
    autoThumb = syncDraft = headless = std::nullopt;
  }
};

struct OptPublishDataPass {
  bool has = false;
  PublishDataPass v;
};

struct ArticlePass {
  std::optional<std::int64_t> id;
  TextPass title, desc, cover, created_at, updated_at;
  OptPublishDataPass publish_data;
  WrittenTextPass pub_hash;
  std::optional<std::int64_t> status, publish_status, publish_type;
  void reset() {
    id = status = publish_status = publish_type = std::nullopt;
    for (TextPass* t : std::initializer_list<TextPass*>{&title, &desc, &cover, &created_at, &updated_at, &pub_hash})
      t->has = false;
    publish_data.has = false;
  }
};

// The list member: each element is read into `slot` and written to `w` as
// its item.
struct ItemsPass {
  json::Writer* w = nullptr;
  ArticlePass* slot = nullptr;
  bool utf8 = false;
  bool any = false;
  json::ListSplit split;
};

struct ArticleListPass {
  ItemsPass list;
  std::optional<ArticlePager> pager;
};

// A text of an item as it is written: null, bytes that stand as they are
// between quotation marks (a string read without escapes, or a part of
// one), or a decoded text that the writer escapes.
struct OutText {
  enum Kind : std::uint8_t { null, plain, decoded } kind = null;
  std::string_view s;
};

OutText out_text(const TextPass& t) {
  if (!t.has) return {};
  return {t.escaped() ? OutText::decoded : OutText::plain, t.text};
}

// The markdown's first local image, as first_markdown_image_url finds it in
// the decoded text; a markdown kept with its escapes is decoded into
// `scratch` only when the scan cannot tell from the text as written.
OutText markdown_cover(const WrittenTextPass& md, std::string& scratch) {
  std::string_view target;
  switch (markdown_image_target(md.text, md.undecoded, target)) {
    case ImageScan::found: return {md.escaped() ? OutText::decoded : OutText::plain, target};
    case ImageScan::none: return {};
    case ImageScan::unknown: break;
  }
  // The string from quotation mark to quotation mark, which the scan of the
  // element has checked.
  json::TextReader r(std::string_view(md.text.data() - 1, md.text.size() + 2));
  std::string_view text;
  if (!r.read_string_view(text, scratch)) return {};
  if (markdown_image_target(text, false, target) == ImageScan::found) return {OutText::decoded, target};
  return {};
}

// cover_of over the element as read.
OutText cover_text(const ArticlePass& a, const PublishDataPass* pd, std::string& scratch) {
  if (a.cover.has && !a.cover.text.empty()) return out_text(a.cover);
  if (pd && pd->thumb.first.has) return out_text(pd->thumb.first);
  if (a.publish_type == 1 && pd && pd->autoThumb == true)
    return pd->markdown.has ? markdown_cover(pd->markdown, scratch) : OutText{};
  if (a.publish_type != 3 && pd && pd->files.first.has) return out_text(pd->files.first);
  return {};
}

// An item through the writer: any text.
struct WriterSink {
  json::Writer& w;
  template <std::size_t N>
  void lit(const char (&s)[N]) {
    w.raw(std::string_view(s, N - 1));
  }
  void i64(const std::optional<std::int64_t>& v) {
    if (v) w.integer(*v);
    else w.null();
  }
  void text(const OutText& t) {
    if (t.kind == OutText::decoded) {
      w.string(t.s);
    } else if (t.kind == OutText::plain) {
      w.put('"');
      w.raw(t.s);
      w.put('"');
    } else {
      w.null();
    }
  }
};

// An item into room made for it beforehand: copies of known length, no
// growth check between them. Only for items without decoded texts.
struct RoomSink {
  char* p;
  template <std::size_t N>
  void lit(const char (&s)[N]) {
    std::memcpy(p, s, N - 1);
    p += N - 1;
  }
  void i64(const std::optional<std::int64_t>& v) {
    if (v) p = std::to_chars(p, p + kMaxInteger, *v).ptr;
    else lit("null");
  }
  void text(const OutText& t) {
    if (t.kind == OutText::null) return lit("null");
    *p++ = '"';
    std::memcpy(p, t.s.data(), t.s.size());
    p += t.s.size();
    *p++ = '"';
  }
  static constexpr std::size_t kMaxInteger = 20;  // "-9223372036854775808"
};

// The texts of an item, in the order it writes them.
struct ItemTexts {
  OutText title, desc, cover, created_at, updated_at;
};

// article_item_from_raw written as the ArticleItem record writes it, after
// a comma unless it is the first.
template <class Sink>
void put_item_to(Sink& o, bool comma, const ArticlePass& a, const ItemTexts& t) {
  if (comma) o.lit(",");
  o.lit(R"({"id":)");
  o.i64(a.id);
  o.lit(R"(,"title":)");
  o.text(t.title);
  o.lit(R"(,"desc":)");
  o.text(t.desc);
  o.lit(R"(,"cover":)");
  o.text(t.cover);
  o.lit(R"(,"status":)");
  o.i64(a.status);
  o.lit(R"(,"publish_status":)");
  o.i64(a.publish_status);
  o.lit(R"(,"publish_type":)");
  o.i64(a.publish_type);
  o.lit(R"(,"created_at":)");
  o.text(t.created_at);
  o.lit(R"(,"updated_at":)");
  o.text(t.updated_at);
  o.lit("}");
}

void put_item(json::Writer& w, bool comma, const ArticlePass& a, std::string& scratch) {
  const PublishDataPass* pd = a.publish_data.has ? &a.publish_data.v : nullptr;
  const ItemTexts t{out_text(pd && pd->title.has ? pd->title : a.title),
                    out_text(pd && pd->desc.has ? pd->desc : a.desc), cover_text(a, pd, scratch),
                    out_text(a.created_at), out_text(a.updated_at)};
  // The keys, punctuation and integers take less than this; each text its
  // bytes and two quotation marks, or null.
  std::size_t room = 256;
  for (const OutText* x : {&t.title, &t.desc, &t.cover, &t.created_at, &t.updated_at}) {
    if (x->kind == OutText::decoded) {
      WriterSink o{w};
      return put_item_to(o, comma, a, t);
    }
    room += x->s.size() + 4;
  }
  std::string& out = w.out();
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + room, [&](char* begin, std::size_t) {
    RoomSink o{begin + at};
    put_item_to(o, comma, a, t);
    return static_cast<std::size_t>(o.p - begin);
  });
}

// One element of the list, read into `a` by ElementScan when it can, else
// by the record reader.
struct ScanOrders;
struct ElementPass {
  ArticlePass* a = nullptr;
  ScanOrders& orders;
  bool utf8 = false;  // the answer is known to be well-formed UTF-8
};

// The field each member of an object had in the element before: the
// elements of one answer mostly name their keys in one order, so the key at
// a place is tried against that field first.
struct KeyOrder {
  std::array<int, 16> field;
  KeyOrder() { field.fill(-1); }
};

struct ScanOrders {
  KeyOrder article, publish_data;
};

}  // namespace

namespace json {

// These are only ever read from the answer text, never from parsed values
// nor written as records.
template <class T>
struct PassCodec {
  static bool from_value(const nlohmann::json&, T&, ValueError& e) {
    e.message = "a one-pass record cannot be read from a parsed value";
    return false;
  }
  static void write(Writer& w, const T&) { w.null(); }
};

// As Codec<std::optional<T>>: null leaves `has` false, anything else is
// read by `read`.
template <class Read>
bool read_unless_null(TextReader& r, bool& has, Read&& read) {
  has = r.peek_ws() != 'n';
  return has ? read() : r.read_null();
}

// As Codec<std::optional<std::string>>.
template <>
struct Codec<TextPass> : PassCodec<TextPass> {
  static bool read(TextReader& r, TextPass& out) {
    return read_unless_null(r, out.has, [&] { return r.read_string_view(out.text, out.decoded); });
  }
};

// As Codec<std::optional<std::string>>, decoded as TextPass is.
template <>
struct Codec<WrittenTextPass> : PassCodec<WrittenTextPass> {
  static bool read(TextReader& r, WrittenTextPass& out) {
    out.undecoded = false;
    return Codec<TextPass>::read(r, out);
  }
};

// As Codec<std::optional<std::vector<std::string>>>.
template <>
struct Codec<FirstTextPass> : PassCodec<FirstTextPass> {
  static bool read(TextReader& r, FirstTextPass& out) {
    out.first.has = false;
    int c = r.peek_ws();
    if (c == 'n') return r.read_null();
    if (c != '[' || !r.enter()) return false;
    r.advance();
    bool first = true, done = false;
    for (;;) {
      if (!r.next_element(first, done)) return false;
      if (done) break;
      if (out.first.has) {
        std::string_view rest;
        if (!r.read_string_view(rest, out.rest)) return false;
      } else {
        if (!r.read_string_view(out.first.text, out.first.decoded)) return false;
        out.first.has = true;
      }
    }
    r.leave();
    return true;
  }
};

VELMORA_RECORD_NAMED(PublishDataPass, "PublishDataRaw", opt<&T::title>("title"), opt<&T::desc>("desc"),
                     opt<&T::files>("files"), opt<&T::thumb>("thumb"), opt<&T::content>("content"),
                     opt<&T::markdown>("markdown"), opt<&T::autoThumb>("autoThumb"), opt<&T::syncDraft>("syncDraft"),
                     opt<&T::headless>("headless"))

// As Codec<std::optional<PublishDataRaw>>.
template <>
struct Codec<OptPublishDataPass> : PassCodec<OptPublishDataPass> {
  static bool read(TextReader& r, OptPublishDataPass& out) {
    return read_unless_null(r, out.has, [&] {
      out.v.reset();
      return read_record_into(r, out.v);
    });
  }
};

VELMORA_RECORD_NAMED(ArticlePass, "ArticleRaw", opt<&T::id>("id"), opt<&T::title>("title"), opt<&T::desc>("desc"),
                     opt<&T::cover>("cover"), opt<&T::created_at>("created_at"), opt<&T::updated_at>("updated_at"),
                     opt<&T::publish_data>("publish_data"), opt<&T::pub_hash>("pub_hash"), opt<&T::status>("status"),
                     opt<&T::publish_status>("publish_status"), opt<&T::publish_type>("publish_type"))

}  // namespace json

namespace {

// The usual element read straight from the text, faster than the record
// reader's general walk: an object whose strings mostly have no escapes.
// It takes only what read_record_into<ArticlePass> takes, into the same
// values; whatever it does not know (an array form, a repeated key, a key
// with escapes) it leaves to that reader, from the element's start. With
// `kTrusted` the text is known to be well-formed UTF-8 and strings are not
// checked again.
template <bool kTrusted>
class ElementScan {
 public:
  ElementScan(std::string_view text, std::size_t pos, ScanOrders& orders) : r_(text, pos), orders_(orders) {}
  std::size_t pos() const { return r_.pos(); }

  bool article(ArticlePass& a) {
    a.reset();
    return object(
        [&](int key) -> bool {
          switch (key) {
            case 0: return integer(a.id);
            case 1: return text(a.title);
            case 2: return text(a.desc);
            case 3: return text(a.cover);
            case 4: return text(a.created_at);
            case 5: return text(a.updated_at);
            case 6: return publish_data(a.publish_data);
            case 7: return written(a.pub_hash);
            case 8: return integer(a.status);
            case 9: return integer(a.publish_status);
            case 10: return integer(a.publish_type);
          }
          return false;
        },
        json::RecordTraits<ArticlePass>::decl(), orders_.article);
  }

 private:
  // The scan moves its own reader: through its codecs, or straight to
  // where a short path ends. The next byte after white space: compact text
  // has none, so the byte here is looked at first (inline, as it is looked
  // at before every value, key and mark).
  [[gnu::always_inline]] int peek() {
    const char* t = here();
    if (t < end() && static_cast<unsigned char>(*t) > ' ') return static_cast<unsigned char>(*t);
    return r_.peek_ws();
  }
  const char* here() const { return r_.text().data() + r_.pos(); }
  const char* end() const { return r_.text().data() + r_.text().size(); }
  void step_to(const char* q) {
    const auto to = static_cast<std::size_t>(q - r_.text().data());
    while (r_.pos() < to) r_.advance();
  }

  // A string without escapes or control characters, as a view; false (the
  // position kept) for any other.
  bool plain_string(std::string_view& out) {
    if (peek() != '"') return false;
    const char* begin = here() + 1;
    const char* end = this->end();
    const char* q = json::find_special<!kTrusted>(begin, end);
    if (!kTrusted && q != end && static_cast<unsigned char>(*q) >= 0x80) {
      // From the first byte past ASCII on, the rest is checked as UTF-8.
      const char* wide = q;
      q = json::find_special<false>(q, end);
      if (q == end || *q != '"' || !utf8_valid(std::string_view(wide, static_cast<std::size_t>(q - wide))))
        return false;
    }
    if (q == end || *q != '"') return false;
    out = std::string_view(begin, static_cast<std::size_t>(q - begin));
    step_to(q + 1);
    return true;
  }

  // Anything else through the reader's own codec, from here.
  template <class T>
  bool via_reader(T& v) {
    return json::Codec<T>::read(r_, v);
  }

  // A short non-negative integer as the reader's own short path reads it:
  // digits without a leading zero, ending where the number ends. Anything
  // else through the reader.
  bool integer(std::optional<std::int64_t>& v) {
    if (int c = peek(); c >= '0' && c <= '9') {
      if (std::uint64_t n; r_.plain_digits(n, 18)) {
        v = static_cast<std::int64_t>(n);
        return true;
      }
    }
    return via_reader(v);
  }

  bool text(TextPass& t) {
    if (plain_string(t.text)) {
      t.has = true;
      return true;
    }
    return via_reader(t);
  }

  // A string checked as the reader checks it but not decoded, as a view of
  // its content as written; false (the position kept) for any other.
  bool written_string(std::string_view& out, bool& escapes) {
    if (peek() != '"') return false;
    const char* begin = here() + 1;
    const char* q = json::checked_string_end(begin, end(), escapes);
    if (!q) return false;
    out = std::string_view(begin, static_cast<std::size_t>(q - begin));
    if (!kTrusted && !utf8_valid(out)) return false;
    step_to(q + 1);
    return true;
  }

  bool written(WrittenTextPass& t) {
    if (written_string(t.text, t.undecoded)) {
      t.has = true;
      return true;
    }
    return via_reader(t);
  }

  // As Codec<FirstTextPass>.
  bool first_text(FirstTextPass& l) {
    l.first.has = false;
    int c = peek();
    if (c == 'n') return via_reader(l);
    if (c != '[') return false;
    r_.advance();
    if (peek() == ']') {
      r_.advance();
      return true;
    }
    for (;;) {
      std::string_view rest;
      bool escapes;
      if (!(l.first.has ? written_string(rest, escapes) : plain_string(l.first.text))) return false;
      l.first.has = true;
      c = peek();
      r_.advance();
      if (c == ']') return true;
      if (c != ',' || peek() == ']') return false;
    }
  }

  bool publish_data(OptPublishDataPass& o) {
    if (peek() != '{') return via_reader(o);
    o.has = true;
    PublishDataPass& d = o.v;
    d.reset();
    return object(
        [&](int key) -> bool {
          switch (key) {
            case 0: return text(d.title);
            case 1: return text(d.desc);
            case 2: return first_text(d.files);
            case 3: return first_text(d.thumb);
            case 4: return written(d.content);
            case 5: return written(d.markdown);
            case 6: return via_reader(d.autoThumb);
            case 7: return via_reader(d.syncDraft);
            case 8: return via_reader(d.headless);
          }
          return false;
        },
        json::RecordTraits<PublishDataPass>::decl(), orders_.publish_data);
  }

  // An object's members: `member(i)` reads the value of the declared field
  // i; undeclared keys are stepped over as the record reader steps over
  // them.
  template <class R, class Member>
  bool object(Member&& member, const json::RecordDecl<R>& d, KeyOrder& order) {
    if (peek() != '{') return false;
    r_.advance();
    if (peek() == '}') {
      r_.advance();
      return true;
    }
    std::uint64_t seen = 0;
    std::size_t next = 0;
    for (std::size_t at = 0;; ++at) {
      int i = at < order.field.size() ? order.field[at] : -1;
      peek();
      if (i >= 0 && at_quoted_key(d.fields[static_cast<std::size_t>(i)].head)) {
        // The key the element before had here, without escapes.
      } else {
        std::string_view key;
        if (!plain_string(key)) return false;
        i = d.find(key, next);
        if (at < order.field.size()) order.field[at] = i;
      }
      if (peek() != ':') return false;
      r_.advance();
      peek();
      if (i < 0) {
        if (!r_.skip_value()) return false;
      } else {
        if (seen & (std::uint64_t{1} << i)) return false;
        seen |= std::uint64_t{1} << i;
        next = static_cast<std::size_t>(i) + 1;
        if (!member(i)) return false;
      }
      int c = peek();
      r_.advance();
      if (c == '}') return true;
      if (c != ',') return false;
    }
  }

  // Steps over the key of a field's `head` (`,"key":`) when the text here
  // is that key's string; keys are short, so they are compared in place.
  bool at_quoted_key(std::string_view head) {
    std::string_view quoted = head.substr(1, head.size() - 2);
    const char* t = here();
    if (static_cast<std::size_t>(end() - t) < quoted.size() || !json::same_bytes(t, quoted.data(), quoted.size()))
      return false;
    step_to(t + quoted.size());
    return true;
  }

  json::TextReader r_;
  ScanOrders& orders_;
};

}  // namespace

namespace json {

template <>
struct Codec<ElementPass> : PassCodec<ElementPass> {
  static bool read(TextReader& r, ElementPass& e) { return e.utf8 ? read_by<true>(r, e) : read_by<false>(r, e); }
  template <bool kTrusted>
  static bool read_by(TextReader& r, ElementPass& e) {
    ElementScan<kTrusted> scan(r.text(), r.pos(), e.orders);
    if (scan.article(*e.a)) {
      // The reader steps to where the scan ended.
      while (r.pos() < scan.pos()) r.advance();
      return true;
    }
    e.a->reset();
    return read_record_into(r, *e.a);
  }
};

// As Codec<std::vector<ArticleRaw>>, writing each item instead of keeping it.
template <>
struct Codec<ItemsPass> : PassCodec<ItemsPass> {
  static bool read(TextReader& r, ItemsPass& out) {
    // A long list in pieces on several threads, each with its own slot;
    // anything they do not take is read below as if they had not been.
    const bool utf8 = out.utf8;
    auto make_writer = [utf8] {
      return [utf8, slot = ArticlePass{}, orders = ScanOrders{}, scratch = std::string()](TextReader& r,
                                                                                          std::string& text) mutable {
        ElementPass element{&slot, orders, utf8};
        if (!Codec<ElementPass>::read(r, element)) return false;
        Writer w(text);
        put_item(w, false, slot, scratch);
        return true;
      };
    };
    if (write_list_in_pieces(r, out.w->out(), make_writer, out.split)) {
      out.any = true;
      return true;
    }
    ScanOrders orders;
    ElementPass element{out.slot, orders, out.utf8};
    std::string scratch;  // a markdown decoded for its cover
    return read_each<ElementPass>(
        r, [&]() -> ElementPass& { return element; },
        [&](ElementPass& e) {
          put_item(*out.w, out.any, *e.a, scratch);
          out.any = true;
        });
  }
};

VELMORA_RECORD_NAMED(ArticleListPass, "ArticleListData", dflt<&T::list>("list"), opt<&T::pager>("pager"))

}  // namespace json

bool article_page_reply_in_one_pass(std::string_view answer, const PageParams& page, std::string& reply,
                                    bool utf8_checked, const json::ListSplit& split) {
  reply.clear();
  reply.reserve(answer.size());
  json::Writer w(reply);
  w.raw(R"({"list":[)");
  ArticlePass slot;
  ArticleListPass data;
  data.list = {&w, &slot, utf8_checked, false, split};
  std::int32_t code = 0;
  std::string msg;
  bool has_data = false;
  // read_envelope_with hands over `data` only after a success code.
  bool ok = detail::read_envelope_with(answer, code, msg, [&](json::TextReader& r) {
    if (r.peek_ws() == 'n') return false;  // the whole reading gives its own error for no data
    has_data = true;
    return json::read_record_into(r, data);
  });
  if (!ok || !has_data) return false;
  w.raw(R"(],"total":)");
  w.integer(data.pager ? data.pager->total : 0);
  w.raw(R"(,"page":)");
  w.integer(page.current.value_or(1));
  w.raw(R"(,"page_size":)");
  w.integer(page.size.value_or(20));
  w.put('}');
  return true;
}

}  // namespace velmora::shell
