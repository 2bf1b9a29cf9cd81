#pragma once
// Character encodings of fetched pages and feeds: the label table and the
// decoders of the Encoding standard, the byte-order-mark sniff and the meta
// prescan of the HTML standard, and the order in which they decide.
#include <optional>
#include <string>
#include <string_view>

namespace velmora::kb::knowledge {

// An encoding by its canonical name ("UTF-8", "windows-1252", "GBK", ...).
struct Encoding {
  std::string_view name;
  bool operator==(const Encoding& o) const { return name == o.name; }
};

inline constexpr Encoding kUTF8{"UTF-8"};
inline constexpr Encoding kUTF16LE{"UTF-16LE"};
inline constexpr Encoding kUTF16BE{"UTF-16BE"};
inline constexpr Encoding kWindows1252{"windows-1252"};

// The encoding a label names: ASCII white space around it removed, case
// ignored; nullopt for an unknown label.
std::optional<Encoding> encodingForLabel(std::string_view label);

// UTF-8, UTF-16LE or UTF-16BE from a leading byte-order mark.
std::optional<Encoding> sniffBOM(std::string_view bytes);

// The charset parameter of a Content-Type value (quotes removed), when it
// names a known encoding.
std::optional<Encoding> contentTypeCharset(std::string_view content_type);

// The HTML standard's prescan of (at most) the first 1024 bytes for a meta
// declaration. UTF-16 found there means UTF-8, x-user-defined windows-1252.
std::optional<Encoding> prescanMeta(std::string_view bytes);

// The encoding named by an XML declaration (<?xml ... encoding="..."?>) at
// the start of a document, when it is known.
std::optional<Encoding> xmlDeclarationEncoding(std::string_view bytes);

// Which rule decided the encoding of a page.
enum class SniffSource { BOM, ContentType, Meta, UTF8Test, Default };

struct Sniffed {
  Encoding encoding;
  SniffSource source;
};

// BOM, then the Content-Type charset, then the meta prescan, then the UTF-8
// test (a non-ASCII byte and valid UTF-8 in the first 1024 bytes; when
// those are all ASCII, the whole body), else windows-1252.
Sniffed sniffHTMLEncoding(std::string_view body, std::string_view content_type);

// Decodes `bytes` to UTF-8 as the Encoding standard does; a leading BOM of
// the encoding is dropped and a bad sequence becomes U+FFFD.
std::string decodeToUTF8(std::string_view bytes, Encoding enc);

}  // namespace velmora::kb::knowledge
