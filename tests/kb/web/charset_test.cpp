// Encoding detection and decoding of fetched pages, on fixtures and on the
// real texts and the byte-stream sniffing pages shipped with Debian's Go
// text and net sources.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "internal/knowledge/charset.hpp"
#include "support/corpora.hpp"
#include "support/temp_home.hpp"

using namespace velmora::kb::knowledge;

namespace {

// File names are appended to these two paths as they stand, so both must end in a separator.
const std::string& kTextData = velmora::test::corpora::kEncodingSamples;
const std::string& kSniffPages = velmora::test::corpora::kSniffPages;

// Turns a missing encoding into the text "none", so that a table row can expect no result in the
// same column as a name.
std::string name_of(std::optional<Encoding> e) { return e ? std::string(e->name) : "none"; }

}  // namespace

TEST(Charset, LabelsFollowTheEncodingStandardTable) {
  // Labels are matched without regard to case or surrounding blanks, and several lead to a wider
  // encoding than they name: gb2312 gives GBK, and us-ascii gives windows-1252.
  struct Case {
    const char* label;
    const char* encoding;
  } cases[] = {
      {"utf-8", "UTF-8"},
      {" UTF8\t", "UTF-8"},
      {"gb2312", "GBK"},
      {"GBK", "GBK"},
      {"x-gbk", "GBK"},
      {"gb18030", "gb18030"},
      {"big5-hkscs", "Big5"},
      {"shift_jis", "Shift_JIS"},
      {"windows-31j", "Shift_JIS"},
      {"latin1", "windows-1252"},
      {"us-ascii", "windows-1252"},
      {"iso-8859-9", "windows-1254"},
      {"utf-16", "UTF-16LE"},
      {"iso-2022-kr", "replacement"},
      {"koi8-ru", "KOI8-U"},
      {"euc-kr", "EUC-KR"},
  };
  for (const auto& c : cases) EXPECT_EQ(name_of(encodingForLabel(c.label)), c.encoding) << c.label;
  // Near misses give no encoding instead of a guess. Quotes are not stripped at this level;
  // contentTypeCharset takes them off before the label is looked up.
  for (const char* unknown : {"", "utf-9", "chinese-gb", "\"utf-8\"", "x"})
    EXPECT_EQ(name_of(encodingForLabel(unknown)), "none") << unknown;
}

TEST(Charset, ContentTypeCharsetReadsCaseBlanksAndQuotes) {
  // Blanks around the equals sign and either kind of quote are accepted. The parameter name must
  // match as a whole, so xcharset does not count, and an unknown label gives none, which lets
  // sniffing go on to the next source.
  struct Case {
    const char* ct;
    const char* encoding;
  } cases[] = {
      {"text/html; charset=gbk", "GBK"},
      {"text/html;charset=\"GB2312\"", "GBK"},
      {"text/html; CHARSET = 'big5' ", "Big5"},
      {"text/html; foo=bar; charset=utf-8; x=y", "UTF-8"},
      {"text/html; charset=unknown-thing", "none"},
      {"text/html", "none"},
      {"text/html; xcharset=gbk", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(name_of(contentTypeCharset(c.ct)), c.encoding) << c.ct;
}

TEST(Charset, MetaPrescanFollowsTheHtmlStandard) {
  // A tag that can be read as ASCII cannot sit in a UTF-16 page, so utf-16le turns into UTF-8. An
  // unknown label does not end the scan, since the next meta still counts; of two charset
  // attributes in one tag the first wins. Tags inside comments or attribute values are skipped,
  // and an unfinished tag at the end gives none.
  struct Case {
    const char* html;
    const char* encoding;
  } cases[] = {
      {"<meta charset=gbk>", "GBK"},
      {"<META CHARSET='Shift_JIS'>", "Shift_JIS"},
      {"<meta http-equiv=\"Content-Type\" content=\"text/html; charset=big5\">", "Big5"},
      // content without the pragma counts for nothing
      {"<meta content=\"text/html; charset=big5\">", "none"},
      {"<meta content=\"text/html; charset=big5\" http-equiv=content-type>", "Big5"},
      {"<!-- <meta charset=gbk> --><meta charset=big5>", "Big5"},
      {"<meta charset=utf-16le>", "UTF-8"},
      {"<meta charset=x-user-defined>", "windows-1252"},
      {"<meta charset=bogus><meta charset=gbk>", "GBK"},
      {"<div title='<meta charset=gbk>'></div>", "none"},
      {"<meta charset=gbk charset=big5>", "GBK"},
      {"<metacharset=gbk>", "none"},
      {"<meta", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(name_of(prescanMeta(c.html)), c.encoding) << c.html;
  // Only the first 1024 bytes are looked at.
  EXPECT_EQ(name_of(prescanMeta(std::string(1100, ' ') + "<meta charset=gbk>")), "none");
}

TEST(Charset, SniffOrderBomThenHeaderThenMetaThenUtf8ThenWindows1252) {
  // \xC4\xE3 is one GBK character but not valid UTF-8, as \xE3 cannot continue \xC4. The page
  // therefore cannot end up as GBK through its bytes, only through its meta tag.
  std::string gbk_meta = "<meta charset=gbk>\xC4\xE3";
  EXPECT_EQ(sniffHTMLEncoding("\xEF\xBB\xBF<meta charset=gbk>", "text/html; charset=big5").encoding, kUTF8);
  EXPECT_EQ(sniffHTMLEncoding(gbk_meta, "text/html; charset=big5").encoding.name, "Big5");
  // A header with an unknown label counts as no header, so the meta tag decides.
  EXPECT_EQ(sniffHTMLEncoding(gbk_meta, "text/html; charset=nonsense").encoding.name, "GBK");
  EXPECT_EQ(sniffHTMLEncoding("caf\xC3\xA9", "").encoding, kUTF8);
  EXPECT_EQ(sniffHTMLEncoding("caf\xE9", "").encoding, kWindows1252);
  // Plain ASCII fits both encodings and is no evidence for UTF-8, so the fallback wins.
  EXPECT_EQ(sniffHTMLEncoding("plain ascii", "").encoding, kWindows1252);
  // A character cut by the 1024-byte window still counts as UTF-8.
  std::string cut = std::string(1023, 'a') + "\xE4\xBD\xA0";
  // The 1023 letters and \xE4 fill the window exactly, leaving \xBD\xA0 outside it.
  EXPECT_EQ(sniffHTMLEncoding(cut, "").encoding, kUTF8);
  // An all-ASCII head lets the rest of the body decide.
  EXPECT_EQ(sniffHTMLEncoding(std::string(2000, 'a') + "\xE4\xBD\xA0", "").encoding, kUTF8);
  // Here the character is cut by the end of the body itself, not by the window, so the bytes are
  // not valid UTF-8 and the fallback applies.
  EXPECT_EQ(sniffHTMLEncoding(std::string(2000, 'a') + "\xE4\xBD", "").encoding, kWindows1252);
}

TEST(Charset, Windows1252AndOtherSingleByteEncodingsDecodeAsTheStandardSays) {
  // The five bytes 81, 8D, 8F, 90 and 9D have no printable character and become the control code
  // of the same number, so \x81 gives U+0081, written \xC2\x81. None of them turns into a
  // replacement character.
  EXPECT_EQ(decodeToUTF8("\x80\x81\x8D\x8F\x90\x9D\x9F", kWindows1252),
            "\xE2\x82\xAC\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D\xC5\xB8");
  EXPECT_EQ(decodeToUTF8("caf\xE9", kWindows1252), "caf\xC3\xA9");
  EXPECT_EQ(decodeToUTF8("\xE1", *encodingForLabel("iso-8859-7")), "\xCE\xB1");
}

// \xEF\xBF\xBD in the expected texts is U+FFFD, the replacement character. After the stray \xFF
// decoding resumes at the very next byte, so \xBA\xC3 still forms its character; skipping one byte
// more would garble what follows.
TEST(Charset, MultiByteEncodingsUseTheirSupersetsAndReplaceBadBytes) {
  // CP932: 0x5C is a backslash and 0x8740 is a circled one.
  EXPECT_EQ(decodeToUTF8("\x5C\x87\x40", *encodingForLabel("shift_jis")), "\\\xE2\x91\xA0");
  // gb2312 decodes as gb18030 (a four-byte sequence).
  EXPECT_EQ(decodeToUTF8("\x81\x30\x81\x30", *encodingForLabel("gb2312")), "\xC2\x80");
  // One stray byte in the middle of GBK text costs one character, not the page.
  EXPECT_EQ(decodeToUTF8("\xC4\xE3\xFF\xBA\xC3", *encodingForLabel("gbk")), "\xE4\xBD\xA0\xEF\xBF\xBD\xE5\xA5\xBD");
  // A truncated sequence at the end.
  EXPECT_EQ(decodeToUTF8("\xC4\xE3\xC4", *encodingForLabel("gbk")), "\xE4\xBD\xA0\xEF\xBF\xBD");
  // The length is given because the text holds a zero byte, at which a plain literal would end.
  // The literal is split because "a" is a hex digit and would be read as part of \xFE. The leading
  // byte-order mark does not appear in the result.
  EXPECT_EQ(decodeToUTF8(std::string("\xFF\xFE"
                                     "a\0",
                                     4),
                         kUTF16LE),
            "a");
  // The whole input becomes a single replacement character, not one for each of the three bytes.
  EXPECT_EQ(decodeToUTF8("abc", *encodingForLabel("replacement")), "\xEF\xBF\xBD");
}

TEST(Charset, RealTextsDecodeToTheirUtf8Originals) {
  struct Case {
    const char* encoded;
    const char* label;
    const char* original;
  } cases[] = {
      {"sunzi-bingfa-simplified-gbk.txt", "gbk", "sunzi-bingfa-simplified-utf-8.txt"},
      {"sunzi-bingfa-simplified-gbk.txt", "gb2312", "sunzi-bingfa-simplified-utf-8.txt"},
      {"sunzi-bingfa-traditional-big5.txt", "big5", "sunzi-bingfa-traditional-utf-8.txt"},
      {"rashomon-shift-jis.txt", "shift_jis", "rashomon-utf-8.txt"},
      {"rashomon-euc-jp.txt", "euc-jp", "rashomon-utf-8.txt"},
      {"rashomon-iso-2022-jp.txt", "iso-2022-jp", "rashomon-utf-8.txt"},
      {"candide-windows-1252.txt", "windows-1252", "candide-utf-8.txt"},
      {"candide-gb18030.txt", "gb18030", "candide-utf-8.txt"},
      {"candide-utf-16le.txt", "utf-16le", "candide-utf-8.txt"},
      {"unsu-joh-eun-nal-euc-kr.txt", "euc-kr", "unsu-joh-eun-nal-utf-8.txt"},
  };
  for (const auto& c : cases) {
    // The lookup result is used without a check, so a label added to this table must be one that
    // encodingForLabel knows.
    std::string got = decodeToUTF8(velmora::test::read_text(kTextData + c.encoded), *encodingForLabel(c.label));
    std::string want = velmora::test::read_text(kTextData + c.original);
    // Sizes are compared as numbers and the texts as one bool, so a failure prints a short line
    // instead of two whole texts.
    EXPECT_EQ(got.size(), want.size()) << c.encoded;
    EXPECT_TRUE(got == want) << c.encoded << " as " << c.label;
  }
}

TEST(Charset, ByteStreamSniffingPagesOfTheHtmlStandard) {
  const std::string http = "text/html; charset=iso-8859-15";
  struct Case {
    const char* page;
    // When false, the content type passed is empty and only the page's own bytes can decide.
    bool with_header;
    const char* encoding;
  } cases[] = {
      {"HTTP-charset.html", true, "ISO-8859-15"},
      {"HTTP-vs-UTF-8-BOM.html", true, "UTF-8"},
      {"HTTP-vs-meta-charset.html", true, "ISO-8859-15"},
      {"HTTP-vs-meta-content.html", true, "ISO-8859-15"},
      {"No-encoding-declaration.html", false, "UTF-8"},
      {"UTF-16BE-BOM.html", false, "UTF-16BE"},
      {"UTF-16LE-BOM.html", false, "UTF-16LE"},
      {"UTF-8-BOM-vs-meta-charset.html", false, "UTF-8"},
      {"UTF-8-BOM-vs-meta-content.html", false, "UTF-8"},
      {"meta-charset-attribute.html", false, "ISO-8859-15"},
      {"meta-content-attribute.html", false, "ISO-8859-15"},
  };
  for (const auto& c : cases) {
    std::string body = velmora::test::read_text(kSniffPages + c.page);
    Sniffed s = sniffHTMLEncoding(body, c.with_header ? http : "");
    EXPECT_EQ(s.encoding.name, c.encoding) << c.page;
    std::string text = decodeToUTF8(body, s.encoding);
    // This also proves the decoding: in the UTF-16 pages a zero byte stands beside each letter of
    // the tag, so it could not be found in the raw body.
    EXPECT_NE(text.find("<title>"), std::string::npos) << c.page;
    EXPECT_FALSE(text.starts_with("\xEF\xBB\xBF")) << c.page << ": byte-order mark kept";
  }
}

// The declared name goes through the label table, so GB2312 gives GBK. A declaration without an
// encoding gives none rather than a default, and an encoding attribute on an ordinary element is
// not a declaration.
TEST(Charset, XmlDeclarationNamesAnEncoding) {
  EXPECT_EQ(name_of(xmlDeclarationEncoding("<?xml version=\"1.0\" encoding=\"GB2312\"?><rss/>")), "GBK");
  EXPECT_EQ(name_of(xmlDeclarationEncoding("<?xml version='1.0' encoding='utf-8'?>")), "UTF-8");
  EXPECT_EQ(name_of(xmlDeclarationEncoding("<?xml version=\"1.0\"?><rss/>")), "none");
  EXPECT_EQ(name_of(xmlDeclarationEncoding("<rss encoding=\"gbk\"/>")), "none");
}
