#pragma once
// Articles as the backend sends them, the list page and the argument that
// asks for it, and what the page receives: list items with their cover,
// the page (also written in one pass over the answer), and one article for
// editing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/models/json/list_pieces.hpp"
#include "shell/models/json/record.hpp"

namespace velmora::shell {

struct PublishDataRaw {
  std::optional<std::string> title;
  std::optional<std::string> desc;
  std::optional<std::vector<std::string>> files;
  std::optional<std::vector<std::string>> thumb;
  std::optional<std::string> content;
  std::optional<std::string> markdown;
  std::optional<bool> autoThumb;
  std::optional<bool> syncDraft;
  std::optional<bool> headless;
};

struct ArticleRaw {
  std::optional<std::int64_t> id;
  std::optional<std::string> title;
  std::optional<std::string> desc;
  std::optional<std::string> cover;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::optional<PublishDataRaw> publish_data;
  std::optional<std::string> pub_hash;
  std::optional<std::int64_t> status;
  std::optional<std::int64_t> publish_status;
  std::optional<std::int64_t> publish_type;
};

// The article list's pager ("struct Pager"): absent keys are 0, null fails.
struct ArticlePager {
  std::uint64_t total = 0;
  std::uint64_t size = 0;
  std::uint64_t current = 0;
};

struct ArticleListData {
  std::vector<ArticleRaw> list;  // absent: empty; null fails
  std::optional<ArticlePager> pager;
};

struct PageParams {
  std::optional<std::uint64_t> current;
  std::optional<std::uint64_t> size;
};

// The argument `params` of get_article_list.
struct ArticleListParams {
  PageParams page;
  std::optional<std::uint8_t> type;
  std::optional<std::int64_t> status;
};

struct ArticleItem {
  std::optional<std::int64_t> id;
  std::optional<std::string> title;
  std::optional<std::string> desc;
  std::optional<std::string> cover;
  std::optional<std::int64_t> status;
  std::optional<std::int64_t> publish_status;
  std::optional<std::int64_t> publish_type;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
};

struct ArticlePage {
  std::vector<ArticleItem> list;
  std::uint64_t total = 0;
  std::uint64_t page = 1;
  std::uint64_t page_size = 20;
};

struct ArticlePublishData {
  std::optional<std::string> title;
  std::optional<std::string> desc;
  std::optional<std::vector<std::string>> files;
  std::optional<std::vector<std::string>> thumb;
  std::optional<std::string> markdown;
};

struct ArticleDetail {
  std::optional<std::int64_t> id;
  std::optional<std::int64_t> publish_type;
  std::optional<std::int64_t> status;
  std::optional<ArticlePublishData> publish_data;
};

// The target of the first Markdown image that is a local reference: the
// text between "](" and the next ")" after an "![", trimmed of Unicode white
// space; empty ones and web or data addresses are skipped. A plain scan.
std::optional<std::string> first_markdown_image_url(std::string_view markdown);

// One list line: titles of the publish data win when present; the cover
// comes from the cover, thumbnails, markdown or files as the rule says.
ArticleItem article_item_from_raw(ArticleRaw raw);
// The article for editing, its content reduced to five keys.
ArticleDetail article_detail_from_raw(ArticleRaw raw);
// The reply of get_article_list: items in order, the pager's total (0
// without a pager), the asked page (1) and page size (20).
ArticlePage article_page_from(ArticleListData data, const PageParams& page);
// The same reply written in one pass over the answer text: each item is
// written as soon as its element is read, and no list is built. False (with
// `reply` of no use) for any answer but a success whose data the whole
// reading takes; the caller then reads the text that way, which gives the
// exact failure text. `utf8_checked`: the answer is known to be well-formed
// UTF-8 (as every decoded answer body is), so that strings are not checked
// for it again. A long list's items are written in pieces on several
// threads (json::write_list_in_pieces), with the same bytes; `split` tells
// how many pieces, the tests' way to cut short lists.
bool article_page_reply_in_one_pass(std::string_view answer, const PageParams& page, std::string& reply,
                                    bool utf8_checked = false, const json::ListSplit& split = {});

namespace json {
VELMORA_RECORD(PublishDataRaw, opt<&T::title>("title"), opt<&T::desc>("desc"), opt<&T::files>("files"),
               opt<&T::thumb>("thumb"), opt<&T::content>("content"), opt<&T::markdown>("markdown"),
               opt<&T::autoThumb>("autoThumb"), opt<&T::syncDraft>("syncDraft"), opt<&T::headless>("headless"))
VELMORA_RECORD(ArticleRaw, opt<&T::id>("id"), opt<&T::title>("title"), opt<&T::desc>("desc"), opt<&T::cover>("cover"),
               opt<&T::created_at>("created_at"), opt<&T::updated_at>("updated_at"),
               opt<&T::publish_data>("publish_data"), opt<&T::pub_hash>("pub_hash"), opt<&T::status>("status"),
               opt<&T::publish_status>("publish_status"), opt<&T::publish_type>("publish_type"))
VELMORA_RECORD_NAMED(ArticlePager, "Pager", dflt<&T::total>("total"), dflt<&T::size>("size"),
                     dflt<&T::current>("current"))
VELMORA_RECORD(ArticleListData, dflt<&T::list>("list"), opt<&T::pager>("pager"))
VELMORA_RECORD(PageParams, opt<&T::current>("current"), opt<&T::size>("size"))
VELMORA_RECORD(ArticleListParams, field<&T::page>("page"), opt<&T::type>("type"), opt<&T::status>("status"))
VELMORA_RECORD(ArticleItem, opt<&T::id>("id"), opt<&T::title>("title"), opt<&T::desc>("desc"), opt<&T::cover>("cover"),
               opt<&T::status>("status"), opt<&T::publish_status>("publish_status"),
               opt<&T::publish_type>("publish_type"), opt<&T::created_at>("created_at"),
               opt<&T::updated_at>("updated_at"))
VELMORA_RECORD(ArticlePage, field<&T::list>("list"), field<&T::total>("total"), field<&T::page>("page"),
               field<&T::page_size>("page_size"))
VELMORA_RECORD(ArticlePublishData, opt<&T::title>("title"), opt<&T::desc>("desc"), opt<&T::files>("files"),
               opt<&T::thumb>("thumb"), opt<&T::markdown>("markdown"))
VELMORA_RECORD(ArticleDetail, opt<&T::id>("id"), opt<&T::publish_type>("publish_type"), opt<&T::status>("status"),
               opt<&T::publish_data>("publish_data"))
}  // namespace json

}  // namespace velmora::shell
