#include <cstdio>

#include "shell/commands/commands.hpp"
#include "shell/commands/forward.hpp"
#include "shell/lib/windows.hpp"
#include "shell/media/video.hpp"
#include "shell/models/article.hpp"
#include "shell/models/article_bodies.hpp"
#include "shell/models/results.hpp"
#include "shell/sidecars/client.hpp"

namespace velmora::shell::commands {

namespace {

// ---- windows --------------------------------------------------------------

CommandResult open_window(CommandEnv& env, const ContentWindow& w) {
  auto r = open_or_focus_window(env.app, w);
  if (!r) return unexpected(std::move(r.error()));
  return reply_null();
}

CommandResult open_article_editor(CommandEnv& env, std::optional<std::uint64_t> id) {
  ContentWindow w{id ? "article-editor-" + std::to_string(*id) : "article-editor-new",
                  id ? "article-editor/" + std::to_string(*id) : "article-editor",
                  id ? "编辑文章" : "新建文章",
                  1200,
                  800,
                  {},
                  {},
                  "打开编辑器失败: "};
  return open_window(env, w);
}

CommandResult open_edit_video(CommandEnv& env, std::uint64_t id) {
  return open_window(env, {"edit-video-" + std::to_string(id), "edit-video/" + std::to_string(id), "编辑视频", 680, 720,
                           680, 600, "打开窗口失败: "});
}

CommandResult open_edit_graph_text(CommandEnv& env, std::uint64_t id) {
  return open_window(env, {"edit-graph-text-" + std::to_string(id),
                           "edit-graph-text/" + std::to_string(id),
                           "编辑图文",
                           680,
                           600,
                           {},
                           {},
                           "打开窗口失败: "});
}

CommandResult open_create_video(CommandEnv& env) {
  return open_window(env, {"create-video", "create-video", "新建视频", 680, 720, 680, 600, "打开窗口失败: "});
}

CommandResult open_create_graph_text(CommandEnv& env) {
  return open_window(env, {"create-graph-text", "create-graph-text", "新建图文", 680, 600, {}, {}, "打开窗口失败: "});
}

// ---- articles -------------------------------------------------------------

// The most room get_article_list keeps on a thread for its next reply.
constexpr std::size_t kKeptRoom = std::size_t{8} << 20;

CommandResult get_article_list(CommandEnv& env, ArticleListParams params) {
  auto client = daemon_client_from_state(env.state);
  if (!client) return unexpected(std::move(client.error()));
  QueryPairs q;
  q = push_query_u64(std::move(q), "current", params.page.current);
  q = push_query_u64(std::move(q), "size", params.page.size);
  q = push_query_u8(std::move(q), "type", params.type);
  q = push_query_i64(std::move(q), "status", params.status);
  q.emplace_back("simple", "true");
  auto text = client->send("GET", url_with_query(*client, "article/list", build_query(q)));
  if (!text) return unexpected(std::move(text.error()));
  // The reply is written into room this thread keeps from call to call,
  // which then trades places with the answer's text: the reply leaves in
  // the room, and the answer's buffer is the room of the next call. So a
  // call takes one fresh buffer (the answer's), as a bare request does,
  // instead of two that the allocator hands back to the system and maps
  // afresh page by page each time. The text is decoded, hence well-formed
  // UTF-8.
  thread_local std::string room;
  const bool taken = article_page_reply_in_one_pass(*text, params.page, room, true);
  if (taken) std::swap(room, *text);
  // A thread keeps no more than a usual answer's room.
  if (room.capacity() > kKeptRoom) std::string().swap(room);
  if (taken) return std::move(*text);
  // Any other answer is read whole, which gives the exact failure text.
  auto r = detail::read_answer<ArticleListData>(std::move(text));
  if (!r) return unexpected(std::move(r.error()));
  if (!*r) return unexpected(AppError::message("文章列表数据为空"));
  return reply_value(article_page_from(std::move(**r), params.page));
}

CommandResult get_article(CommandEnv& env, std::uint64_t id) {
  auto client = daemon_client_from_state(env.state);
  if (!client) return unexpected(std::move(client.error()));
  auto r = get_json<ArticleRaw>(*client, "/article/get/" + std::to_string(id));
  if (!r) return unexpected(std::move(r.error()));
  return reply_value(*r ? article_detail_from_raw(std::move(**r)) : ArticleDetail{});
}

CommandResult create_article(CommandEnv& env, std::optional<std::string> title) {
  return acknowledged(env, [&](const DaemonClient& c) {
    return post_json(c, "/article/create", nlohmann::json{{"title", title.value_or("")}});
  });
}

CommandResult create_graph_text(CommandEnv& env, std::string title, std::string desc, std::vector<std::string> files,
                                std::vector<std::string> thumb) {
  return acknowledged(env, [&](const DaemonClient& c) {
    CreateContentBody body{std::move(title), std::move(desc), std::move(files), std::move(thumb)};
    return post_json(c, "/article/graphText", body);
  });
}

CommandResult create_video(CommandEnv& env, std::string title, std::string desc, std::vector<std::string> files,
                           std::vector<std::string> thumb) {
  return acknowledged(env, [&](const DaemonClient& c) {
    auto thumbs = media::choose_video_thumbs(files, std::move(thumb));
    CreateContentBody body{std::move(title), std::move(desc), std::move(files), std::move(thumbs)};
    return post_json(c, "/article/video", body);
  });
}

CommandResult update_article(CommandEnv& env, std::uint64_t id, std::string title, std::string desc,
                             std::vector<std::string> files, std::vector<std::string> thumb) {
  return acknowledged(env, [&](const DaemonClient& c) {
    auto thumbs = media::choose_video_thumbs(files, std::move(thumb));
    UpdateArticleBody body{std::move(title), std::move(desc), std::move(files), std::move(thumbs)};
    return post_json(c, "/article/update/" + std::to_string(id), body);
  });
}

CommandResult delete_article(CommandEnv& env, std::uint64_t id) {
  return acknowledged(env,
                      [&](const DaemonClient& c) { return delete_json(c, "/article/delete/" + std::to_string(id)); });
}

// ---- the save hand-over ---------------------------------------------------

std::string debug_list(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + json::quote(v[i]);
  return out + "]";
}

// The body as the diagnostic line shows it: record and field names.
std::string save_body_debug(const SaveArticleBody& b) {
  return "SaveBody { temp_id: " + std::to_string(b.tempID) + ", title: " + json::quote(b.title) +
         ", desc: " + json::quote(b.desc) + ", files: " + debug_list(b.files) +
         ", auto_thumb: " + (b.autoThumb ? "true" : "false") + ", thumb: " + debug_list(b.thumb) + " }";
}

CommandResult prepare_save_article(CommandEnv& env, std::optional<std::int64_t> temp_id, std::string title,
                                   std::string desc, std::vector<std::string> files, std::string content,
                                   std::string markdown) {
  // Kept first: the save window gets it even when the post fails.
  env.state.pending_save_markdown.set(markdown);
  return acknowledged(env, [&](const DaemonClient& c) {
    PrepareSaveArticleBody body{temp_id,          std::move(title),   std::move(desc),
                                std::move(files), std::move(content), std::move(markdown)};
    return post_json(c, "/article/save", body);
  });
}

CommandResult get_pending_save_data(CommandEnv& env) {
  // One lock at a time, the payload's first.
  std::optional<nlohmann::json> payload = env.state.pending_save.take();
  std::optional<std::string> markdown = env.state.pending_save_markdown.take();
  if (payload && payload->is_object() && markdown) (*payload)["markdown"] = std::move(*markdown);
  return pending_save_to_json(payload);
}

CommandResult save_article(CommandEnv& env, std::int64_t temp_id, std::string title, std::string desc,
                           std::vector<std::string> files, bool auto_thumb, std::vector<std::string> thumb) {
  auto client = daemon_client_from_state(env.state);
  if (!client) return unexpected(std::move(client.error()));
  SaveArticleBody body{temp_id, std::move(title), std::move(desc), std::move(files), auto_thumb, std::move(thumb)};
  std::string path = temp_id < 0 ? "/article/create" : "/article/update/" + std::to_string(temp_id);
  std::fprintf(stderr, "[save_article] %s 请求: %s\n", path.c_str(), save_body_debug(body).c_str());
  auto r = post_json(*client, path, body);
  if (!r) {
    std::fprintf(stderr, "[save_article] 失败: %s\n", r.error().message_text().c_str());
    return unexpected(std::move(r.error()));
  }
  std::string data = *r ? "Some(" + r->value().dump() + ")" : "None";
  std::fprintf(stderr, "[save_article] 成功: %s\n", data.c_str());
  return reply_null();
}

}  // namespace

std::vector<CommandEntry> article_commands() {
  return {
      command<&prepare_save_article>("prepare_save_article",
                                     {"tempId", "title", "desc", "files", "content", "markdown"}),
      command<&save_article>("save_article", {"tempId", "title", "desc", "files", "autoThumb", "thumb"}),
      command<&get_pending_save_data>("get_pending_save_data", {}),
      command<&open_edit_video>("open_edit_video", {"id"}),
      command<&open_edit_graph_text>("open_edit_graph_text", {"id"}),
      command<&open_create_video>("open_create_video", {}),
      command<&open_create_graph_text>("open_create_graph_text", {}),
      command<&open_article_editor>("open_article_editor", {"id"}),
      command<&delete_article>("delete_article", {"id"}),
      command<&update_article>("update_article", {"id", "title", "desc", "files", "thumb"}),
      command<&create_video>("create_video", {"title", "desc", "files", "thumb"}),
      command<&create_graph_text>("create_graph_text", {"title", "desc", "files", "thumb"}),
      command<&create_article>("create_article", {"title"}),
      command<&get_article>("get_article", {"id"}),
      command<&get_article_list>("get_article_list", {"params"}),
  };
}

}  // namespace velmora::shell::commands
