#include "shell/models/article.hpp"

#include "velmora/common/utf8.hpp"

namespace velmora::shell {

std::optional<std::string> first_markdown_image_url(std::string_view md) {
  std::size_t pos = 0;
  for (;;) {
    std::size_t bang = md.find("![", pos);
    if (bang == std::string_view::npos) return std::nullopt;
    pos = bang + 2;
    std::size_t open = md.find("](", pos);
    if (open == std::string_view::npos) continue;
    std::size_t close = md.find(')', open + 2);
    if (close == std::string_view::npos) continue;
    std::string_view target = trim_unicode_space(md.substr(open + 2, close - open - 2));
    if (target.empty() || target.starts_with("http://") || target.starts_with("https://") ||
        target.starts_with("data:"))
      continue;
    return std::string(target);
  }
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

}  // namespace velmora::shell
