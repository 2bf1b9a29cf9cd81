/*
 * Picks the character encoding of fetched bytes and converts them to UTF-8, two steps that meet
 * only in the Encoding value. Labels found in a byte-order mark's absence, in a header, a meta tag
 * or an XML declaration, go through encodingForLabel, which maps them over kLabels to a canonical
 * name in kEncodings. sniffHTMLEncoding runs the HTML sources in a fixed order and stops at the
 * first that answers; xmlDeclarationEncoding stands apart from that chain and has to be called
 * separately. decodeToUTF8 looks the name up again and branches on its Decoder kind. The only
 * mutable shared state is the mutex-guarded cache of single-byte tables, filled on first use of
 * each encoding.
 */
#include "internal/knowledge/charset.hpp"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "velmora/common/utf8.hpp"

namespace velmora::kb::knowledge {

namespace {

// One encoding of the Encoding standard: how it decodes here.
enum class Decoder { UTF8, UTF16LE, UTF16BE, SingleByte, MultiByte, Replacement, UserDefined };

// One row of kEncodings. The name is both the lookup key for info_of and the text that callers see
// in Encoding, so changing a name means changing it in kLabels and in the constants of the header
// too.
struct EncodingInfo {
  std::string_view name;
  Decoder decoder;
  // Null for the decoders that do not go through iconv, so only the SingleByte and MultiByte
  // branches of decodeToUTF8 may pass it on.
  const char* iconv_name;  // SingleByte and MultiByte
  // Single-byte encodings of the windows family map the bytes their code
  // page leaves undefined to the C1 control of the same value.
  bool c1_for_undefined;
};

// Multi-byte encodings decode as the Encoding standard's supersets:
// Shift_JIS as CP932, GBK as gb18030, Big5 as Big5-HKSCS, EUC-KR as CP949.
constexpr std::array kEncodings = {
    EncodingInfo{"UTF-8", Decoder::UTF8, nullptr, false},
    EncodingInfo{"IBM866", Decoder::SingleByte, "IBM866", false},
    EncodingInfo{"ISO-8859-2", Decoder::SingleByte, "ISO-8859-2", false},
    EncodingInfo{"ISO-8859-3", Decoder::SingleByte, "ISO-8859-3", false},
    EncodingInfo{"ISO-8859-4", Decoder::SingleByte, "ISO-8859-4", false},
    EncodingInfo{"ISO-8859-5", Decoder::SingleByte, "ISO-8859-5", false},
    EncodingInfo{"ISO-8859-6", Decoder::SingleByte, "ISO-8859-6", false},
    EncodingInfo{"ISO-8859-7", Decoder::SingleByte, "ISO-8859-7", false},
    EncodingInfo{"ISO-8859-8", Decoder::SingleByte, "ISO-8859-8", false},
    EncodingInfo{"ISO-8859-8-I", Decoder::SingleByte, "ISO-8859-8", false},
    EncodingInfo{"ISO-8859-10", Decoder::SingleByte, "ISO-8859-10", false},
    EncodingInfo{"ISO-8859-13", Decoder::SingleByte, "ISO-8859-13", false},
    EncodingInfo{"ISO-8859-14", Decoder::SingleByte, "ISO-8859-14", false},
    EncodingInfo{"ISO-8859-15", Decoder::SingleByte, "ISO-8859-15", false},
    EncodingInfo{"ISO-8859-16", Decoder::SingleByte, "ISO-8859-16", false},
    EncodingInfo{"KOI8-R", Decoder::SingleByte, "KOI8-R", false},
    EncodingInfo{"KOI8-U", Decoder::SingleByte, "KOI8-RU", false},
    EncodingInfo{"macintosh", Decoder::SingleByte, "MACINTOSH", false},
    EncodingInfo{"windows-874", Decoder::SingleByte, "CP874", true},
    EncodingInfo{"windows-1250", Decoder::SingleByte, "CP1250", true},
    EncodingInfo{"windows-1251", Decoder::SingleByte, "CP1251", true},
    EncodingInfo{"windows-1252", Decoder::SingleByte, "CP1252", true},
    EncodingInfo{"windows-1253", Decoder::SingleByte, "CP1253", true},
    EncodingInfo{"windows-1254", Decoder::SingleByte, "CP1254", true},
    EncodingInfo{"windows-1255", Decoder::SingleByte, "CP1255", true},
    EncodingInfo{"windows-1256", Decoder::SingleByte, "CP1256", true},
    EncodingInfo{"windows-1257", Decoder::SingleByte, "CP1257", true},
    EncodingInfo{"windows-1258", Decoder::SingleByte, "CP1258", true},
    EncodingInfo{"x-mac-cyrillic", Decoder::SingleByte, "MAC-CYRILLIC", false},
    EncodingInfo{"GBK", Decoder::MultiByte, "GB18030", false},
    EncodingInfo{"gb18030", Decoder::MultiByte, "GB18030", false},
    EncodingInfo{"Big5", Decoder::MultiByte, "BIG5-HKSCS", false},
    EncodingInfo{"EUC-JP", Decoder::MultiByte, "EUC-JP", false},
    EncodingInfo{"ISO-2022-JP", Decoder::MultiByte, "ISO-2022-JP", false},
    EncodingInfo{"Shift_JIS", Decoder::MultiByte, "CP932", false},
    EncodingInfo{"EUC-KR", Decoder::MultiByte, "CP949", false},
    EncodingInfo{"replacement", Decoder::Replacement, nullptr, false},
    EncodingInfo{"UTF-16BE", Decoder::UTF16BE, nullptr, false},
    EncodingInfo{"UTF-16LE", Decoder::UTF16LE, nullptr, false},
    EncodingInfo{"x-user-defined", Decoder::UserDefined, nullptr, false},
};

// Compares names exactly, case included, and returns a pointer into the constant table, which
// stays valid for the whole run. An unlisted name gives null: decodeToUTF8 tests for that, while
// encodingForLabel dereferences the result directly and so relies on the two tables agreeing.
const EncodingInfo* info_of(std::string_view name) {
  for (const auto& e : kEncodings)
    if (e.name == name) return &e;
  return nullptr;
}

// Maps one label to one canonical name. The label must be written in lower case, because
// encodingForLabel lowers only its input before comparing; the encoding must match a name in
// kEncodings letter for letter.
struct Label {
  std::string_view label;
  std::string_view encoding;
};

// The labels of the Encoding standard.
constexpr Label kLabels[] = {
    {"unicode-1-1-utf-8", "UTF-8"},
    {"unicode11utf8", "UTF-8"},
    {"unicode20utf8", "UTF-8"},
    {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"},
    {"x-unicode20utf8", "UTF-8"},
    {"866", "IBM866"},
    {"cp866", "IBM866"},
    {"csibm866", "IBM866"},
    {"ibm866", "IBM866"},
    {"csisolatin2", "ISO-8859-2"},
    {"iso-8859-2", "ISO-8859-2"},
    {"iso-ir-101", "ISO-8859-2"},
    {"iso8859-2", "ISO-8859-2"},
    {"iso88592", "ISO-8859-2"},
    {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"},
    {"l2", "ISO-8859-2"},
    {"latin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"},
    {"iso-8859-3", "ISO-8859-3"},
    {"iso-ir-109", "ISO-8859-3"},
    {"iso8859-3", "ISO-8859-3"},
    {"iso88593", "ISO-8859-3"},
    {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"},
    {"l3", "ISO-8859-3"},
    {"latin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"},
    {"iso-8859-4", "ISO-8859-4"},
    {"iso-ir-110", "ISO-8859-4"},
    {"iso8859-4", "ISO-8859-4"},
    {"iso88594", "ISO-8859-4"},
    {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"},
    {"l4", "ISO-8859-4"},
    {"latin4", "ISO-8859-4"},
    {"csisolatincyrillic", "ISO-8859-5"},
    {"cyrillic", "ISO-8859-5"},
    {"iso-8859-5", "ISO-8859-5"},
    {"iso-ir-144", "ISO-8859-5"},
    {"iso8859-5", "ISO-8859-5"},
    {"iso88595", "ISO-8859-5"},
    {"iso_8859-5", "ISO-8859-5"},
    {"iso_8859-5:1988", "ISO-8859-5"},
    {"arabic", "ISO-8859-6"},
    {"asmo-708", "ISO-8859-6"},
    {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"},
    {"csisolatinarabic", "ISO-8859-6"},
    {"ecma-114", "ISO-8859-6"},
    {"iso-8859-6", "ISO-8859-6"},
    {"iso-8859-6-e", "ISO-8859-6"},
    {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-ir-127", "ISO-8859-6"},
    {"iso8859-6", "ISO-8859-6"},
    {"iso88596", "ISO-8859-6"},
    {"iso_8859-6", "ISO-8859-6"},
    {"iso_8859-6:1987", "ISO-8859-6"},
    {"csisolatingreek", "ISO-8859-7"},
    {"ecma-118", "ISO-8859-7"},
    {"elot_928", "ISO-8859-7"},
    {"greek", "ISO-8859-7"},
    {"greek8", "ISO-8859-7"},
    {"iso-8859-7", "ISO-8859-7"},
    {"iso-ir-126", "ISO-8859-7"},
    {"iso8859-7", "ISO-8859-7"},
    {"iso88597", "ISO-8859-7"},
    {"iso_8859-7", "ISO-8859-7"},
    {"iso_8859-7:1987", "ISO-8859-7"},
    {"sun_eu_greek", "ISO-8859-7"},
    {"csiso88598e", "ISO-8859-8"},
    {"csisolatinhebrew", "ISO-8859-8"},
    {"hebrew", "ISO-8859-8"},
    {"iso-8859-8", "ISO-8859-8"},
    {"iso-8859-8-e", "ISO-8859-8"},
    {"iso-ir-138", "ISO-8859-8"},
    {"iso8859-8", "ISO-8859-8"},
    {"iso88598", "ISO-8859-8"},
    {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"},
    {"visual", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8-I"},
    {"iso-8859-8-i", "ISO-8859-8-I"},
    {"logical", "ISO-8859-8-I"},
    {"csisolatin6", "ISO-8859-10"},
    {"iso-8859-10", "ISO-8859-10"},
    {"iso-ir-157", "ISO-8859-10"},
    {"iso8859-10", "ISO-8859-10"},
    {"iso885910", "ISO-8859-10"},
    {"l6", "ISO-8859-10"},
    {"latin6", "ISO-8859-10"},
    {"iso-8859-13", "ISO-8859-13"},
    {"iso8859-13", "ISO-8859-13"},
    {"iso885913", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"},
    {"iso8859-14", "ISO-8859-14"},
    {"iso885914", "ISO-8859-14"},
    {"csisolatin9", "ISO-8859-15"},
    {"iso-8859-15", "ISO-8859-15"},
    {"iso8859-15", "ISO-8859-15"},
    {"iso885915", "ISO-8859-15"},
    {"iso_8859-15", "ISO-8859-15"},
    {"l9", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"cskoi8r", "KOI8-R"},
    {"koi", "KOI8-R"},
    {"koi8", "KOI8-R"},
    {"koi8-r", "KOI8-R"},
    {"koi8_r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"},
    {"koi8-u", "KOI8-U"},
    {"csmacintosh", "macintosh"},
    {"mac", "macintosh"},
    {"macintosh", "macintosh"},
    {"x-mac-roman", "macintosh"},
    {"dos-874", "windows-874"},
    {"iso-8859-11", "windows-874"},
    {"iso8859-11", "windows-874"},
    {"iso885911", "windows-874"},
    {"tis-620", "windows-874"},
    {"windows-874", "windows-874"},
    {"cp1250", "windows-1250"},
    {"windows-1250", "windows-1250"},
    {"x-cp1250", "windows-1250"},
    {"cp1251", "windows-1251"},
    {"windows-1251", "windows-1251"},
    {"x-cp1251", "windows-1251"},
    {"ansi_x3.4-1968", "windows-1252"},
    {"ascii", "windows-1252"},
    {"cp1252", "windows-1252"},
    {"cp819", "windows-1252"},
    {"csisolatin1", "windows-1252"},
    {"ibm819", "windows-1252"},
    {"iso-8859-1", "windows-1252"},
    {"iso-ir-100", "windows-1252"},
    {"iso8859-1", "windows-1252"},
    {"iso88591", "windows-1252"},
    {"iso_8859-1", "windows-1252"},
    {"iso_8859-1:1987", "windows-1252"},
    {"l1", "windows-1252"},
    {"latin1", "windows-1252"},
    {"us-ascii", "windows-1252"},
    {"windows-1252", "windows-1252"},
    {"x-cp1252", "windows-1252"},
    {"cp1253", "windows-1253"},
    {"windows-1253", "windows-1253"},
    {"x-cp1253", "windows-1253"},
    {"cp1254", "windows-1254"},
    {"csisolatin5", "windows-1254"},
    {"iso-8859-9", "windows-1254"},
    {"iso-ir-148", "windows-1254"},
    {"iso8859-9", "windows-1254"},
    {"iso88599", "windows-1254"},
    {"iso_8859-9", "windows-1254"},
    {"iso_8859-9:1989", "windows-1254"},
    {"l5", "windows-1254"},
    {"latin5", "windows-1254"},
    {"windows-1254", "windows-1254"},
    {"x-cp1254", "windows-1254"},
    {"cp1255", "windows-1255"},
    {"windows-1255", "windows-1255"},
    {"x-cp1255", "windows-1255"},
    {"cp1256", "windows-1256"},
    {"windows-1256", "windows-1256"},
    {"x-cp1256", "windows-1256"},
    {"cp1257", "windows-1257"},
    {"windows-1257", "windows-1257"},
    {"x-cp1257", "windows-1257"},
    {"cp1258", "windows-1258"},
    {"windows-1258", "windows-1258"},
    {"x-cp1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"chinese", "GBK"},
    {"csgb2312", "GBK"},
    {"csiso58gb231280", "GBK"},
    {"gb2312", "GBK"},
    {"gb_2312", "GBK"},
    {"gb_2312-80", "GBK"},
    {"gbk", "GBK"},
    {"iso-ir-58", "GBK"},
    {"x-gbk", "GBK"},
    {"gb18030", "gb18030"},
    {"big5", "Big5"},
    {"big5-hkscs", "Big5"},
    {"cn-big5", "Big5"},
    {"csbig5", "Big5"},
    {"x-x-big5", "Big5"},
    {"cseucpkdfmtjapanese", "EUC-JP"},
    {"euc-jp", "EUC-JP"},
    {"x-euc-jp", "EUC-JP"},
    {"csiso2022jp", "ISO-2022-JP"},
    {"iso-2022-jp", "ISO-2022-JP"},
    {"csshiftjis", "Shift_JIS"},
    {"ms932", "Shift_JIS"},
    {"ms_kanji", "Shift_JIS"},
    {"shift-jis", "Shift_JIS"},
    {"shift_jis", "Shift_JIS"},
    {"sjis", "Shift_JIS"},
    {"windows-31j", "Shift_JIS"},
    {"x-sjis", "Shift_JIS"},
    {"cseuckr", "EUC-KR"},
    {"csksc56011987", "EUC-KR"},
    {"euc-kr", "EUC-KR"},
    {"iso-ir-149", "EUC-KR"},
    {"korean", "EUC-KR"},
    {"ks_c_5601-1987", "EUC-KR"},
    {"ks_c_5601-1989", "EUC-KR"},
    {"ksc5601", "EUC-KR"},
    {"ksc_5601", "EUC-KR"},
    {"windows-949", "EUC-KR"},
    {"csiso2022kr", "replacement"},
    {"hz-gb-2312", "replacement"},
    {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"},
    {"iso-2022-kr", "replacement"},
    {"replacement", "replacement"},
    {"unicodefffe", "UTF-16BE"},
    {"utf-16be", "UTF-16BE"},
    {"csunicode", "UTF-16LE"},
    {"iso-10646-ucs-2", "UTF-16LE"},
    {"ucs-2", "UTF-16LE"},
    {"unicode", "UTF-16LE"},
    {"unicodefeff", "UTF-16LE"},
    {"utf-16", "UTF-16LE"},
    {"utf-16le", "UTF-16LE"},
    {"x-user-defined", "x-user-defined"},
};

// Tab, line feed, form feed, carriage return and space. Vertical tab (0x0B) is not among them,
// which is where this differs from isspace, and the result does not depend on the locale.
bool is_ascii_space(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only s is lowered, so word has to be passed in lower case. If pos lies beyond the end, the
// subtraction wraps to a huge number and the first test lets it through; the second test is what
// rejects it, so both are needed before s is indexed.
bool starts_with_ci(std::string_view s, std::size_t pos, std::string_view word) {
  if (s.size() - pos < word.size() || pos > s.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (ascii_lower(s[pos + i]) != word[i]) return false;
  return true;
}

// iconv handles are not thread-safe; each decode opens its own.
struct IconvHandle {
  // Owned by this object. iconv_open reports failure as the value -1 rather than null, so both the
  // destructor and ok() compare with that.
  iconv_t cd;
  explicit IconvHandle(const char* from) : cd(iconv_open("UTF-8", from)) {}
  ~IconvHandle() {
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  }
  bool ok() const { return cd != reinterpret_cast<iconv_t>(-1); }
};

void append_replacement(std::string& out) { out += "\xEF\xBF\xBD"; }

// Decodes with iconv; an invalid or truncated sequence gives one U+FFFD and
// decoding resumes at the next byte.
std::string decode_iconv(std::string_view bytes, const char* name) {
  IconvHandle h(name);
  std::string out;
  // When iconv does not know the encoding there is no way to convert, so the bytes are read as
  // UTF-8 with bad sequences replaced instead of failing the call.
  if (!h.ok()) {
    out = utf8_lossy(bytes);
    return out;
  }
  // Only a starting size: a two-byte character often becomes three bytes in UTF-8, hence the
  // factor of one and a half. For 100 input bytes this reserves 166, and the string still grows
  // when that is too little.
  out.reserve(bytes.size() * 3 / 2 + 16);
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char buf[16384];
  // iconv moves in and in_left forward itself. Each pass converts input until it is used up, the
  // buffer is full or a sequence is bad, and the bad case steps over a byte by hand, so the loop
  // cannot stall on broken input.
  while (in_left > 0) {
    char* o = buf;
    std::size_t o_left = sizeof buf;
    std::size_t r = iconv(h.cd, &in, &in_left, &o, &o_left);
    // Must come before the result is checked: iconv may have converted many good characters before
    // it stopped, and those are already in buf even when it returns an error.
    out.append(buf, static_cast<std::size_t>(o - buf));
    if (r != static_cast<std::size_t>(-1)) continue;
    // The output buffer filled up, which is not an input error. Its contents were appended above,
    // so the next pass carries on from the same input position with an empty buffer.
    if (errno == E2BIG) continue;
    // EILSEQ or EINVAL: skip one byte of the bad sequence.
    append_replacement(out);
    // Stepping over a single byte, not the whole suspected sequence, lets a valid character that
    // begins at the next byte survive. A lone lead byte at the very end gives one U+FFFD and
    // brings in_left to 0, which ends the loop.
    ++in;
    --in_left;
    // A call with all null pointers puts the converter back in its initial state, so what follows
    // is read as if at the start of a text. For ISO-2022-JP that means ASCII until the next escape
    // sequence.
    iconv(h.cd, nullptr, nullptr, nullptr, nullptr);
  }
  // Flush a stateful encoding's shift state.
  char* o = buf;
  std::size_t o_left = sizeof buf;
  // Null input with a real output buffer asks iconv to write out anything it still holds back; o
  // stays at buf when there is nothing, and the append then adds no bytes.
  iconv(h.cd, nullptr, nullptr, &o, &o_left);
  out.append(buf, static_cast<std::size_t>(o - buf));
  return out;
}

using ByteTable = std::array<std::string, 256>;

// The UTF-8 form of each byte of a single-byte encoding, built once.
const ByteTable& single_byte_table(const EncodingInfo& info) {
  static std::mutex mu;
  static std::map<std::string_view, std::unique_ptr<ByteTable>> tables;
  // Held through lookup and construction, so two threads asking for the same encoding cannot both
  // build it. The reference handed out is used after the lock is released; that works because a
  // finished table is not modified or erased, and because the unique_ptr keeps its address fixed
  // while the map grows.
  std::lock_guard lock(mu);
  // The key is a view of the name in the constant kEncodings table, so it outlives the map entry.
  // operator[] creates an empty slot on the first request, and an empty slot means the table has
  // yet to be built.
  auto& slot = tables[info.name];
  if (slot) return *slot;
  slot = std::make_unique<ByteTable>();
  IconvHandle h(info.iconv_name);
  for (int b = 0; b < 256; ++b) {
    std::string& cell = (*slot)[static_cast<std::size_t>(b)];
    // The lower half is copied as ASCII without asking iconv, so these cells are right even if the
    // converter could not be opened.
    if (b < 0x80) {
      cell.assign(1, static_cast<char>(b));
      continue;
    }
    char in_byte = static_cast<char>(b);
    char* in = &in_byte;
    std::size_t in_left = 1;
    // Room for one character; UTF-8 needs at most four bytes for it.
    char out[8];
    char* o = out;
    std::size_t o_left = sizeof out;
    // A converter that could not be opened is treated like an undefined byte, so every cell from
    // 0x80 up takes one of the fallbacks below.
    std::size_t r = h.ok() ? iconv(h.cd, &in, &in_left, &o, &o_left) : static_cast<std::size_t>(-1);
    if (r != static_cast<std::size_t>(-1) && o != out) {
      cell.assign(out, static_cast<std::size_t>(o - out));
    } else if (info.c1_for_undefined && b < 0xA0) {
      // If iconv refuses byte 0x81 of windows-1252, the cell becomes U+0081, stored as C2 81. The
      // C1 controls end at 0x9F, so an undefined byte from 0xA0 up gets U+FFFD even in the windows
      // family.
      append_utf8(cell, static_cast<char32_t>(b));
    } else {
      append_replacement(cell);
    }
    // Clears any state left by this byte, so each cell depends on its own byte alone.
    if (h.ok()) iconv(h.cd, nullptr, nullptr, nullptr, nullptr);
  }
  return *slot;
}

// Removes one mark at most; a second one stays in the text. Input shorter than the mark compares
// unequal and is copied unchanged.
std::string strip_prefix(std::string_view bytes, std::string_view bom) {
  if (bytes.substr(0, bom.size()) == bom) bytes.remove_prefix(bom.size());
  return std::string(bytes);
}

// The HTML standard's "get an attribute" step of the prescan. Returns false
// when there is no further attribute (or the input ended).
bool get_attribute(std::string_view s, std::size_t& pos, std::string& name, std::string& value) {
  // Both outputs are reused between calls and come back in lower case. True means an attribute was
  // read, possibly with an empty value. False leaves pos either on the closing '>' or at the end
  // of s, and prescanMeta tells those two apart by looking at pos, so every false return has to
  // keep to that.
  name.clear();
  value.clear();
  while (pos < s.size() && (is_ascii_space(static_cast<unsigned char>(s[pos])) || s[pos] == '/')) ++pos;
  if (pos >= s.size() || s[pos] == '>') return false;
  for (;;) {
    if (pos >= s.size()) return false;
    char c = s[pos];
    // An equals sign counts as a separator only after at least one name character. In "=x=y" the
    // first one becomes part of the name, giving name "=x" and value "y".
    if (c == '=' && !name.empty()) {
      ++pos;
      goto value_start;
    }
    if (is_ascii_space(static_cast<unsigned char>(c))) break;
    // pos stays on the delimiter, so the next call skips the '/' or ends at the '>'.
    if (c == '/' || c == '>') return true;
    name += ascii_lower(c);
    ++pos;
  }
  while (pos < s.size() && is_ascii_space(static_cast<unsigned char>(s[pos]))) ++pos;
  if (pos >= s.size()) return false;
  // White space may stand between name and '=', as in "charset = gbk". Anything else here is the
  // start of the next attribute, so the current one has no value.
  if (s[pos] != '=') return true;
  ++pos;
value_start:
  while (pos < s.size() && is_ascii_space(static_cast<unsigned char>(s[pos]))) ++pos;
  if (pos >= s.size()) return false;
  if (s[pos] == '"' || s[pos] == '\'') {
    char quote = s[pos];
    for (;;) {
      // Advances before looking, which steps over the opening quote on the first round. Inside
      // quotes '>' and white space are ordinary characters; a missing closing quote runs to the
      // end of s and gives false.
      ++pos;
      if (pos >= s.size()) return false;
      if (s[pos] == quote) {
        ++pos;
        return true;
      }
      value += ascii_lower(s[pos]);
    }
  }
  // Covers "charset=>": the value is empty and the '>' is left for the next call to find.
  if (s[pos] == '>') return true;
  value += ascii_lower(s[pos]);
  ++pos;
  for (;;) {
    if (pos >= s.size()) return false;
    char c = s[pos];
    // A '/' does not end an unquoted value, so "charset=gbk/>" yields "gbk/", which is no known
    // label.
    if (is_ascii_space(static_cast<unsigned char>(c)) || c == '>') return true;
    value += ascii_lower(c);
    ++pos;
  }
}

// "Extracting a character encoding from a meta element" (the content value).
std::optional<Encoding> charset_from_content(std::string_view v) {
  std::size_t pos = 0;
  for (;;) {
    std::size_t at = std::string_view::npos;
    // The bound is the seven letters of "charset"; writing it as i + 7 avoids subtracting from the
    // size of a shorter string.
    for (std::size_t i = pos; i + 7 <= v.size(); ++i)
      if (starts_with_ci(v, i, "charset")) {
        at = i;
        break;
      }
    if (at == std::string_view::npos) return std::nullopt;
    pos = at + 7;
    while (pos < v.size() && is_ascii_space(static_cast<unsigned char>(v[pos]))) ++pos;
    // The word was found without an '=' after it, so the search goes on from here. In "charset
    // charset=gbk" the first hit is dropped and the second gives GBK.
    if (pos >= v.size() || v[pos] != '=') continue;
    ++pos;
    while (pos < v.size() && is_ascii_space(static_cast<unsigned char>(v[pos]))) ++pos;
    if (pos >= v.size()) return std::nullopt;
    if (v[pos] == '"' || v[pos] == '\'') {
      char quote = v[pos];
      std::size_t end = v.find(quote, pos + 1);
      // An opening quote without its partner makes the whole value unusable; the text after it is
      // not tried as an unquoted label.
      if (end == std::string_view::npos) return std::nullopt;
      return encodingForLabel(v.substr(pos + 1, end - pos - 1));
    }
    std::size_t end = pos;
    while (end < v.size() && !is_ascii_space(static_cast<unsigned char>(v[end])) && v[end] != ';') ++end;
    // The first "charset=" decides. If its label is unknown the answer is nullopt, and later
    // occurrences are not looked at.
    return encodingForLabel(v.substr(pos, end - pos));
  }
}

// Checks that bytes are UTF-8 from start to end. With cut_allowed, one incomplete sequence at the
// very end is tolerated, since the caller passes a window that may stop in the middle of a
// character.
bool valid_utf8_prefix(std::string_view bytes, bool cut_allowed) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    char32_t cp;
    std::size_t n = utf8_decode_one(bytes, pos, cp);
    if (n == 0) {
      // A sequence cut by the end of the window may be whole in the body.
      if (!cut_allowed) return false;
      std::string_view tail = bytes.substr(pos);
      // No UTF-8 sequence is longer than four bytes, so a failure with four or more bytes left is
      // an error and not a cut.
      if (tail.size() >= 4) return false;
      unsigned char lead = static_cast<unsigned char>(tail[0]);
      // The lead byte tells how long the sequence should be. For a tail of E2 82, need is 3 and
      // two bytes are there, so it may be a cut euro sign and passes once 82 proves to be a
      // continuation byte. Continuation bytes and C0 or C1 in lead position give 0 and fail; a
      // tail that already has its full length was rejected for another reason and fails too.
      std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
      if (need == 0 || tail.size() >= need) return false;
      for (std::size_t i = 1; i < tail.size(); ++i)
        if ((static_cast<unsigned char>(tail[i]) & 0xC0) != 0x80) return false;
      return true;
    }
    pos += n;
  }
  return true;
}

bool has_non_ascii(std::string_view bytes) {
  for (char c : bytes)
    if (static_cast<unsigned char>(c) > 0x7F) return true;
  return false;
}

}  // namespace

std::optional<Encoding> encodingForLabel(std::string_view label) {
  while (!label.empty() && is_ascii_space(static_cast<unsigned char>(label.front()))) label.remove_prefix(1);
  while (!label.empty() && is_ascii_space(static_cast<unsigned char>(label.back()))) label.remove_suffix(1);
  // Every label in kLabels is shorter than 32 characters, so the limit loses no match and spares
  // copying and comparing long garbage.
  if (label.empty() || label.size() > 32) return std::nullopt;
  std::string lower;
  for (char c : label) lower += ascii_lower(c);
  // " Latin1 " is trimmed and lowered to "latin1" and gives windows-1252. The name returned is the
  // view from kEncodings, not part of the caller's string, so it may outlive the label. Every
  // encoding in kLabels needs a row in kEncodings, because the pointer is used without a null
  // test.
  for (const auto& l : kLabels)
    if (l.label == lower) return Encoding{info_of(l.encoding)->name};
  return std::nullopt;
}

// On input shorter than a mark, substr returns what there is and the comparison fails, so empty
// input needs no separate test.
std::optional<Encoding> sniffBOM(std::string_view b) {
  if (b.substr(0, 3) == "\xEF\xBB\xBF") return kUTF8;
  if (b.substr(0, 2) == "\xFE\xFF") return kUTF16BE;
  if (b.substr(0, 2) == "\xFF\xFE") return kUTF16LE;
  return std::nullopt;
}

std::optional<Encoding> contentTypeCharset(std::string_view ct) {
  std::size_t pos = 0;
  while (pos < ct.size()) {
    std::size_t semi = ct.find(';', pos);
    // Parameters begin after the first semicolon, so the media type itself is not examined.
    if (semi == std::string_view::npos) return std::nullopt;
    pos = semi + 1;
    std::size_t p = pos;
    while (p < ct.size() && is_ascii_space(static_cast<unsigned char>(ct[p]))) ++p;
    // Each continue returns to the search for the next semicolon from pos, so other parameters
    // such as "boundary=x" are passed over.
    if (!starts_with_ci(ct, p, "charset")) continue;
    p += 7;
    while (p < ct.size() && is_ascii_space(static_cast<unsigned char>(ct[p]))) ++p;
    if (p >= ct.size() || ct[p] != '=') continue;
    ++p;
    while (p < ct.size() && is_ascii_space(static_cast<unsigned char>(ct[p]))) ++p;
    std::string_view value;
    if (p < ct.size() && (ct[p] == '"' || ct[p] == '\'')) {
      char quote = ct[p];
      std::size_t end = ct.find(quote, p + 1);
      // With no closing quote the rest of the string is taken as the value.
      value = ct.substr(p + 1, end == std::string_view::npos ? std::string_view::npos : end - p - 1);
    } else {
      std::size_t end = ct.find(';', p);
      // The value may carry trailing white space up to the semicolon; encodingForLabel trims it.
      value = ct.substr(p, end == std::string_view::npos ? std::string_view::npos : end - p);
    }
    // The first charset parameter with an '=' is final. If its label is unknown, sniffHTMLEncoding
    // moves on to the meta prescan.
    return encodingForLabel(value);
  }
  return std::nullopt;
}

std::optional<Encoding> prescanMeta(std::string_view all) {
  // All positions below refer to this window. A comment or tag that it cuts off cannot be
  // completed, which is why running out of input returns nullopt throughout.
  std::string_view s = all.substr(0, 1024);
  std::size_t pos = 0;
  std::string name, value;
  while (pos < s.size()) {
    if (s.compare(pos, 4, "<!--") == 0) {
      // Starting at pos + 2 lets the dashes of the opening serve for the closing as well, so
      // "<!-->" is a complete comment.
      std::size_t end = s.find("-->", pos + 2);
      if (end == std::string_view::npos) return std::nullopt;
      pos = end + 3;
      continue;
    }
    // The character after "<meta" must be white space or '/', so a tag like "<metadata>" falls
    // through to the general tag branch.
    if (starts_with_ci(s, pos, "<meta") && pos + 5 < s.size() &&
        (is_ascii_space(static_cast<unsigned char>(s[pos + 5])) || s[pos + 5] == '/')) {
      pos += 5;
      std::vector<std::string> seen;
      bool got_pragma = false;
      // Has three states: unset when no attribute named an encoding, true when it came from
      // content and needs http-equiv="content-type" beside it, false when the charset attribute
      // was present and needs nothing more.
      std::optional<bool> need_pragma;
      std::optional<Encoding> charset;
      while (get_attribute(s, pos, name, value)) {
        bool dup = false;
        // The first attribute of a given name counts and repeats are ignored, so a second charset
        // cannot replace the first.
        for (const auto& n : seen) dup = dup || n == name;
        if (dup) continue;
        seen.push_back(name);
        if (name == "http-equiv") {
          if (value == "content-type") got_pragma = true;
        } else if (name == "content") {
          if (!charset) {
            if (auto cs = charset_from_content(value)) {
              charset = cs;
              need_pragma = true;
            }
          }
        } else if (name == "charset") {
          // Overrides an encoding taken earlier from content, even when this label is unknown and
          // charset becomes empty.
          charset = encodingForLabel(value);
          need_pragma = false;
        }
      }
      // The attribute loop ended because the window did, not at a '>', so the tag is incomplete
      // and what it declared is dropped.
      if (pos >= s.size()) return std::nullopt;
      // Tested after the loop so that http-equiv and content may come in either order. A tag with
      // only content="text/html; charset=gbk" has need_pragma true and got_pragma false, and the
      // scan goes on.
      if (need_pragma.has_value() && !(*need_pragma && !got_pragma) && charset) {
        // The tag was just read as one-byte ASCII characters, which would not have worked in
        // UTF-16 text.
        if (*charset == kUTF16LE || *charset == kUTF16BE) return kUTF8;
        if (charset->name == "x-user-defined") return kWindows1252;
        return charset;
      }
      ++pos;
      continue;
    }
    if (s[pos] == '<' && pos + 1 < s.size()) {
      std::size_t letter = s[pos + 1] == '/' ? pos + 2 : pos + 1;
      auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
      if (letter < s.size() && is_alpha(s[letter])) {
        // Other tags are walked attribute by attribute instead of jumping to the next '>', so that
        // a '>' or a "<meta" inside a quoted value is not taken for markup.
        pos = letter;
        while (pos < s.size() && !is_ascii_space(static_cast<unsigned char>(s[pos])) && s[pos] != '>') ++pos;
        while (get_attribute(s, pos, name, value)) {
        }
        if (pos >= s.size()) return std::nullopt;
        ++pos;
        continue;
      }
      if (s[pos + 1] == '!' || s[pos + 1] == '/' || s[pos + 1] == '?') {
        // Doctypes, processing instructions and end tags without a letter are skipped to the next
        // '>', with no regard for quotes.
        std::size_t end = s.find('>', pos + 2);
        if (end == std::string_view::npos) return std::nullopt;
        pos = end + 1;
        continue;
      }
    }
    ++pos;
  }
  return std::nullopt;
}

std::optional<Encoding> xmlDeclarationEncoding(std::string_view bytes) {
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  if (bytes.substr(0, 5) != "<?xml") return std::nullopt;
  std::size_t end = bytes.find("?>");
  // The limit keeps a "?>" far down in the body from being taken for the end of the declaration.
  if (end == std::string_view::npos || end > 1024) return std::nullopt;
  // The length cannot go negative: "?>" does not occur within "<?xml", so end is at least 5.
  std::string_view decl = bytes.substr(5, end - 5);
  std::size_t at = decl.find("encoding");
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t p = at + 8;
  while (p < decl.size() && is_ascii_space(static_cast<unsigned char>(decl[p]))) ++p;
  if (p >= decl.size() || decl[p] != '=') return std::nullopt;
  ++p;
  while (p < decl.size() && is_ascii_space(static_cast<unsigned char>(decl[p]))) ++p;
  // Quotes are required here, unlike in a meta tag, and the closing one must be of the same kind.
  // From encoding="Shift_JIS" the label Shift_JIS is cut out and looked up.
  if (p >= decl.size() || (decl[p] != '"' && decl[p] != '\'')) return std::nullopt;
  std::size_t close = decl.find(decl[p], p + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return encodingForLabel(decl.substr(p + 1, close - p - 1));
}

Sniffed sniffHTMLEncoding(std::string_view body, std::string_view content_type) {
  // Each source returns at once, so a mark in the bytes outweighs a contradicting header, and a
  // header outweighs the page's own meta tag.
  if (auto e = sniffBOM(body)) return {*e, SniffSource::BOM};
  if (auto e = contentTypeCharset(content_type)) return {*e, SniffSource::ContentType};
  if (auto e = prescanMeta(body)) return {*e, SniffSource::Meta};
  std::string_view head = body.substr(0, 1024);
  if (has_non_ascii(head)) {
    // An incomplete last character is accepted only when the body goes on past the window. With E2
    // 82 as bytes 1022 and 1023, a longer body passes, while a body of exactly 1024 bytes falls to
    // the default.
    if (valid_utf8_prefix(head, body.size() > head.size())) return {kUTF8, SniffSource::UTF8Test};
  } else if (has_non_ascii(body) && utf8_valid(body)) {
    // An ASCII head says nothing; the rest of the body decides.
    return {kUTF8, SniffSource::UTF8Test};
  }
  return {kWindows1252, SniffSource::Default};
}

std::string decodeToUTF8(std::string_view bytes, Encoding enc) {
  const EncodingInfo* info = info_of(enc.name);
  // Encoding can be built by hand with any name, so an unlisted one is read as UTF-8 with bad
  // sequences replaced.
  if (info == nullptr) return utf8_lossy(bytes);
  switch (info->decoder) {
    case Decoder::UTF8: return utf8_lossy(strip_prefix(bytes, "\xEF\xBB\xBF"));
    case Decoder::UTF16LE: return utf16_lossy(strip_prefix(bytes, "\xFF\xFE"), false);
    case Decoder::UTF16BE: return utf16_lossy(strip_prefix(bytes, "\xFE\xFF"), true);
    // The input is not decoded at all: any non-empty text, whatever its length, becomes a single
    // U+FFFD.
    case Decoder::Replacement: return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
    case Decoder::UserDefined: {
      std::string out;
      for (char c : bytes) {
        unsigned char b = static_cast<unsigned char>(c);
        // The upper half maps to a private-use range: 0x80 becomes U+F780 and 0xFF becomes U+F7FF.
        if (b < 0x80) out += c;
        else append_utf8(out, static_cast<char32_t>(0xF780 + b - 0x80));
      }
      return out;
    }
    case Decoder::SingleByte: {
      const ByteTable& table = single_byte_table(*info);
      std::string out;
      out.reserve(bytes.size() + bytes.size() / 2);
      // The cast matters because char may be signed; byte 0xE9 would otherwise turn into a
      // negative index.
      for (char c : bytes) out += table[static_cast<unsigned char>(c)];
      return out;
    }
    case Decoder::MultiByte: return decode_iconv(bytes, info->iconv_name);
  }
  // Every Decoder value returns inside the switch, so this only gives the function a result on the
  // remaining path. A newly added kind without a case would end up here.
  return utf8_lossy(bytes);
}

}  // namespace velmora::kb::knowledge
