#pragma once
// Where the test corpora that Debian packages install live (scripts/setup
// installs the packages): the encoding samples, the charset sniffing pages and
// the feed samples. Tests that read them name these, never the paths.
#include <string>

namespace velmora::test::corpora {

// Pairs of a text in a legacy encoding and its UTF-8 original.
inline const std::string kEncodingSamples = "/usr/share/gocode/src/golang.org/x/text/encoding/testdata/";
// HTML pages whose encoding is declared by a BOM, a meta tag or nothing.
inline const std::string kSniffPages = "/usr/share/gocode/src/golang.org/x/net/html/charset/testdata/";
// RSS and Atom documents, by folder ("rss/", "atom/").
inline const std::string kFeeds = "/usr/share/gocode/src/github.com/mmcdole/gofeed/testdata/parser/";

}  // namespace velmora::test::corpora
