/*
 * Runs the text generations: one-shot template requests, assisted writing and the two-pass
 * humanizing rewrite. Assist and AssistStream share one path: prepareAssist validates the input,
 * gathers materials, renders the template and appends task rules, and the result goes to the chat
 * client whole or as a stream. A rewrite whose action is kHumanizeAction leaves that path for
 * assistHumanize, which recasts the text in a first request and rewrites it in a second, with
 * style samples where they can be had. The service's methods change none of its members; they work
 * through the collaborators handed to the constructor.
 */
#include "internal/generation/service.hpp"

#include "internal/generation/texts.hpp"
#include "internal/llm/text.hpp"
#include "velmora/common/utf8.hpp"

namespace velmora::kb::generation {

namespace {

using OJson = nlohmann::ordered_json;

std::string trimmed(const std::string& s) { return std::string(trim_unicode_space(s)); }

// The text with surrounding white space removed, two line feeds, the block.
void append_block(std::string& text, std::string_view block) { text = trimmed(text) + "\n\n" + std::string(block); }

// These keys are the field names a template reads from each material, so renaming one means
// changing the templates that use it.
prompt::Value material_value(const AssistMaterial& m) {
  prompt::Value v = prompt::Value::Record();
  v.set("ChunkID", prompt::Value::Text(m.chunk_id))
      .set("Title", prompt::Value::Text(m.title))
      .set("Content", prompt::Value::Text(m.content))
      .set("Distance", prompt::Value::Number(m.distance))
      .set("SourceURL", prompt::Value::Text(m.source_url))
      .set("PublishedAt", prompt::Value::Time(m.published_at))
      .set("Tags", prompt::Value::Texts(m.tags));
  return v;
}

prompt::Value assist_data(const AssistInput& in, const std::vector<AssistMaterial>& mats) {
  std::vector<prompt::Value> items;
  items.reserve(mats.size());
  for (const auto& m : mats) items.push_back(material_value(m));
  prompt::Value v = prompt::Value::Record();
  v.set("Task", prompt::Value::Text(in.Task))
      .set("Action", prompt::Value::Text(in.Action))
      .set("Title", prompt::Value::Text(in.Title))
      .set("Content", prompt::Value::Text(in.Content))
      .set("Context", prompt::Value::Text(in.Context))
      .set("Goal", prompt::Value::Text(in.Goal))
      .set("Tone", prompt::Value::Text(in.Tone))
      .set("Materials", prompt::Value::List(std::move(items)));
  return v;
}

// A stream's chunk handler: pieces to `delta`, the final Done call swallowed.
template <class Delta>
auto pieces_to(Delta delta) {
  // The handler owns what it was given: a moved-in function lives as long as the handler, but a
  // std::cref still needs its target to outlive the stream.
  return [delta = std::move(delta)](const llm::StreamChunk& c) -> Status {
    if (c.done) return {};
    return delta(c.delta);
  };
}

// Streams the request through pieces_to(delta).
Status stream_pieces(llm::ChatClient& chat, const Context& ctx, const llm::CompletionRequest& req,
                     const DeltaFn& delta) {
  return chat.Stream(ctx, req, pieces_to(std::cref(delta)));
}

llm::CompletionRequest two_messages(std::string_view system, std::string user, float temperature) {
  llm::CompletionRequest req;
  req.messages = {{"system", std::string(system)}, {"user", std::move(user)}};
  req.temperature = temperature;
  return req;
}

std::string assist_system() { return std::string(texts::kAssistantRules) + "\n" + std::string(texts::kMarkdownRule); }

}  // namespace

void to_json(OJson& j, const AssistMaterial& m) {
  j = OJson{{"chunk_id", m.chunk_id},
            {"title", m.title},
            {"content", m.content},
            {"distance", m.distance},
            {"source_url", m.source_url}};
  // The key is left out when no time is known. It is set between the two assignments because
  // ordered_json keeps insertion order, which places it before tags.
  if (m.published_at) j["published_at"] = format_rfc3339(*m.published_at);
  j["tags"] = m.tags;
}

void to_json(OJson& j, const AssistOutput& o) {
  j = OJson{{"content", o.content}};
  // An empty issue list leaves the key out altogether, unlike used_materials below, which is
  // written in every case.
  if (!o.issues.empty()) {
    j["issues"] = OJson::array();
    for (const auto& i : o.issues) {
      j["issues"].push_back(OJson{{"type", i.type},
                                  {"severity", i.severity},
                                  {"excerpt", i.excerpt},
                                  {"message", i.message},
                                  {"suggestion", i.suggestion},
                                  {"material_ids", i.material_ids}});
    }
  }
  // null says that no materials were looked at; an empty array says that they were looked for and
  // none were kept.
  j["used_materials"] = nullptr;
  if (o.used_materials) {
    j["used_materials"] = OJson::array();
    for (const auto& m : *o.used_materials) j["used_materials"].push_back(OJson(m));
  }
}

// maxCtx limits material text through applyBudget, and topKDef stands in for a requested TopK
// below 1. Neither value is range-checked here.
Service::Service(Collaborators c, std::int64_t maxCtx, std::int64_t topKDef)
    : c_(std::move(c)), maxCtx_(maxCtx), topKDef_(topKDef) {}

// ---- titles and summaries ----

namespace {

// Shared by the plain and streamed forms, so both send the same messages. Blank content fails
// before the template store is asked.
Result<llm::CompletionRequest> simple_request(prompt::PromptStore& tpls, const std::string& name,
                                              const std::string& content) {
  if (trim_unicode_space(content).empty()) return fail("content is required");
  auto tpl = tpls.FindLatestByName(name, "");
  if (!tpl) return fail(tpl.error().wrap("load " + name + " tpl"));
  auto text = prompt::Render(tpl->template_text, prompt::Value::Record().set("Content", prompt::Value::Text(content)));
  if (!text) return fail(text.error().wrap("render"));
  return two_messages(texts::kMarkdownRule, std::move(*text), 0.5f);
}

}  // namespace

Result<std::string> Service::simpleGenerate(const Context& ctx, const std::string& name, const std::string& content) {
  auto req = simple_request(*c_.tpls, name, content);
  if (!req) return fail(req.error());
  auto res = c_.chat->Complete(ctx, *req);
  if (!res) return fail(res.error());
  return std::move(res->content);
}

Status Service::simpleGenerateStream(const Context& ctx, const std::string& name, const std::string& content,
                                     const DeltaFn& delta) {
  // Open starts the request and Finish drives it to its end, so an error can come from either
  // half; both reach the caller as this method's status.
  auto opened = openSimpleStream(ctx, name, content, delta);
  if (!opened) return fail(opened.error());
  return (*opened)->Finish();
}

Result<std::unique_ptr<llm::OpenedStream>> Service::openSimpleStream(const Context& ctx, const std::string& name,
                                                                     const std::string& content, DeltaFn delta) {
  auto req = simple_request(*c_.tpls, name, content);
  if (!req) return fail(req.error());
  // The handler takes ownership of delta because pieces may arrive in Finish, after this function
  // and its parameters are gone.
  return c_.chat->Open(ctx, *req, pieces_to(std::move(delta)));
}

// ---- assisted writing ----

Status validateAssistInput(const AssistInput& in) {
  // Each task has its own minimum input, and blank text counts as missing. An outline with only a
  // goal fails, for example, while an imitation with only a goal passes.
  std::string task = trimmed(in.Task);
  bool content = !trim_unicode_space(in.Content).empty();
  bool title = !trim_unicode_space(in.Title).empty();
  bool goal = !trim_unicode_space(in.Goal).empty();
  bool mats = !in.Materials.empty();
  if (task == "expand") {
    if (!content && !mats) return fail("content or materials is required");
  } else if (task == "imitate") {
    if (!title && !content && !goal && !mats) return fail("title, content, goal or materials is required");
  } else if (task == "outline") {
    if (!title && !content && !mats) return fail("title, content or materials is required");
  } else if (task == "rewrite" || task == "diagnose") {
    if (!content) return fail("content is required");
  } else {
    return fail("unknown assist task");
  }
  return {};
}

float assistTemperature(const std::string& task) {
  if (task == "imitate") return 0.6f;
  if (task == "rewrite") return 0.45f;
  if (task == "diagnose") return 0.2f;
  // Covers expand, outline and any name not listed above.
  return 0.55f;
}

std::vector<AssistMaterial> applyBudget(std::vector<AssistMaterial> mats, std::int64_t maxCtx) {
  // Half of maxCtx goes to materials. With maxCtx 1000 and two contents of 300 code points, the
  // first is kept whole and the second is cut to the remaining 200.
  const std::int64_t budget = maxCtx / 2;
  std::int64_t used = 0;
  std::vector<AssistMaterial> out;
  for (auto& m : mats) {
    auto n = static_cast<std::int64_t>(llm::utf8_count(m.content));
    if (used + n > budget) {
      std::int64_t rest = budget - used;
      // A remainder of 64 code points or fewer is not worth a fragment, so the list ends here;
      // later materials are not tried even if they would fit.
      if (rest <= 64) break;
      m.content = llm::utf8_prefix(m.content, static_cast<std::size_t>(rest));
      n = rest;
    }
    used += n;
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::optional<std::vector<AssistMaterial>>> Service::retrieveKBMaterials(const Context& ctx,
                                                                                const AssistInput& in) {
  using Out = std::optional<std::vector<AssistMaterial>>;
  // Materials supplied by the caller replace the search entirely but still go through the budget.
  if (!in.Materials.empty()) return Out(applyBudget(in.Materials, maxCtx_));
  // The empty optional returned here and for a blank query means that no search took place, which
  // callers can tell from a search that found nothing.
  if (in.KnowledgeBaseID.empty()) return Out();
  std::string query = trimmed(in.Query);
  // Without an explicit query the input texts are joined to form one. Trimming removes the line
  // feeds left by empty fields, so a lone title "A" gives "A" and four blank fields give nothing.
  if (query.empty()) query = trimmed(in.Title + "\n" + in.Context + "\n" + in.Content + "\n" + in.Goal);
  if (query.empty()) return Out();
  std::int64_t k = in.TopK < 1 ? topKDef_ : in.TopK;

  auto vec = c_.emb->Embed(ctx, query);
  if (!vec) return fail(vec.error().wrap("embed query"));
  auto hits = c_.vec->Search(ctx, *vec, k);
  if (!hits) return fail(hits.error().wrap("vec search"));
  std::vector<std::string> ids;
  ids.reserve(hits->size());
  for (const auto& h : *hits) ids.push_back(h.chunk_id);

  std::map<std::string, AssistMaterial> found;
  // The chunk source may implement the richer interface as well. The cast yields null when it does
  // not, and the fallback then has only ids and texts to fill in.
  if (auto* rich = dynamic_cast<AssistMaterialSource*>(c_.chunks.get())) {
    auto r = rich->HydrateMaterialsInKB(ctx, in.KnowledgeBaseID, ids);
    if (!r) return fail(r.error().wrap("hydrate materials"));
    found = std::move(*r);
  } else {
    auto r = c_.chunks->HydrateInKB(ctx, in.KnowledgeBaseID, ids);
    if (!r) return fail(r.error().wrap("hydrate"));
    for (auto& [id, text] : *r) found[id] = AssistMaterial{id, "", std::move(text), 0, "", std::nullopt, {}};
  }
  std::vector<AssistMaterial> mats;
  // Walking the hits keeps the search order, which the map, sorted by chunk id, has lost. Hits
  // that hydration did not return for this knowledge base are skipped, so fewer than k materials
  // can result.
  for (const auto& h : *hits) {
    auto it = found.find(h.chunk_id);
    if (it == found.end()) continue;
    AssistMaterial m = it->second;
    // The distance comes from the hit in both branches, replacing whatever hydration set.
    m.distance = h.distance;
    mats.push_back(std::move(m));
  }
  return Out(applyBudget(std::move(mats), maxCtx_));
}

Result<Service::Prepared> Service::prepareAssist(const Context& ctx, const AssistInput& in) {
  if (auto v = validateAssistInput(in); !v) return fail(v.error());
  Prepared p;
  // A rewrite works on the user's text alone, so its materials stay unset and are later reported
  // as null.
  if (in.Task != "rewrite") {
    auto mats = retrieveKBMaterials(ctx, in);
    if (!mats) return fail(mats.error());
    p.materials = std::move(*mats);
  }
  auto tpl = c_.tpls->FindLatestByName("assist", "");
  if (!tpl) return fail(tpl.error().wrap("load assist tpl"));
  // A named empty list lets both branches of the conditional be references, so the materials are
  // not copied for rendering.
  static const std::vector<AssistMaterial> none;
  auto text = prompt::Render(tpl->template_text, assist_data(in, p.materials ? *p.materials : none));
  if (!text) return fail(text.error().wrap("render"));
  p.prompt = std::move(*text);

  std::string action = trimmed(in.Action);
  // Rules follow the rendered template in this order, and several can apply. An expand with action
  // 找选题 gets the topic rules and then the natural ones; with 资料整理 it gets the organising rules
  // only.
  if (in.Task == "imitate") append_block(p.prompt, texts::kImitateRules);
  if (action == "找选题") append_block(p.prompt, texts::kTopicRules);
  if (action == "资料整理") append_block(p.prompt, texts::kOrganiseRules);
  if (in.Task == "imitate" || (in.Task == "expand" && action != "资料整理"))
    append_block(p.prompt, texts::kNaturalRules);
  return p;
}

std::vector<AssistIssue> parseDiagnoseIssues(const std::string& answer) {
  // Exceptions are turned off, so malformed JSON gives a discarded value that fails the is_object
  // test and yields no issues. Unlike the image prompt parser, this one accepts no fences or prose
  // around the JSON.
  auto j = nlohmann::json::parse(trim_unicode_space(answer), nullptr, false);
  std::vector<AssistIssue> out;
  if (!j.is_object() || !j.contains("issues") || !j["issues"].is_array()) return out;
  auto text = [](const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  for (const auto& i : j["issues"]) {
    // One malformed element discards the issues already collected, too, so the caller gets the
    // full list or none. Missing or non-string text fields do not count as malformed; they become
    // empty strings.
    if (!i.is_object()) return {};
    AssistIssue issue{text(i, "type"),    text(i, "severity"),   text(i, "excerpt"),
                      text(i, "message"), text(i, "suggestion"), {}};
    if (auto ids = i.find("material_ids"); ids != i.end() && !ids->is_null()) {
      if (!ids->is_array()) return {};
      for (const auto& id : *ids) {
        if (!id.is_string()) return {};
        issue.material_ids.push_back(id.get<std::string>());
      }
    }
    out.push_back(std::move(issue));
  }
  return out;
}

Result<AssistOutput> Service::Assist(const Context& ctx, const AssistInput& in) {
  // This test comes before prepareAssist, so the humanizing rewrite loads no template and reports
  // no materials, even if it used some as style samples.
  if (in.Task == "rewrite" && trimmed(in.Action) == kHumanizeAction) {
    auto text = assistHumanize(ctx, nullptr, in);
    if (!text) return fail(text.error());
    return AssistOutput{std::move(*text), {}, std::nullopt};
  }
  auto p = prepareAssist(ctx, in);
  if (!p) return fail(p.error());
  auto res = c_.chat->Complete(ctx, two_messages(assist_system(), std::move(p->prompt), assistTemperature(in.Task)));
  if (!res) return fail(res.error().wrap("chat"));
  AssistOutput out{std::move(res->content), {}, std::move(p->materials)};
  // The content keeps the model's raw answer, so a diagnosis that cannot be parsed still reaches
  // the caller as text.
  if (in.Task == "diagnose") out.issues = parseDiagnoseIssues(out.content);
  return out;
}

Result<std::optional<std::vector<AssistMaterial>>> Service::AssistStream(const Context& ctx, const DeltaFn& delta,
                                                                         const AssistInput& in) {
  using Out = std::optional<std::vector<AssistMaterial>>;
  if (in.Task == "rewrite" && trimmed(in.Action) == kHumanizeAction) {
    auto text = assistHumanize(ctx, &delta, in);
    if (!text) return fail(text.error());
    return Out();
  }
  auto p = prepareAssist(ctx, in);
  if (!p) return fail(p.error());
  auto s = stream_pieces(*c_.chat, ctx, two_messages(assist_system(), std::move(p->prompt), assistTemperature(in.Task)),
                         delta);
  if (!s) return fail(s.error());
  // Materials are handed back only after the stream has ended; a failed stream returns just its
  // error, although pieces may already have reached delta.
  return std::move(p->materials);
}

// ---- humanizing rewrite ----

Result<std::string> Service::humanizeRecast(const Context& ctx, const std::string& text) {
  auto res = c_.chat->Complete(ctx, two_messages(texts::kRecastRules, "待改写文本：\n" + text, 0.55f));
  if (!res) return fail(res.error());
  return std::move(res->content);
}

std::vector<AssistMaterial> styleSamples(const std::vector<AssistMaterial>& mats, std::size_t max) {
  std::vector<AssistMaterial> out;
  for (const auto& m : mats) {
    // Blank contents are skipped without counting towards max. Only title and cut content are
    // copied, leaving the other fields at their defaults.
    if (out.size() >= max) break;
    std::string content = trimmed(m.content);
    if (content.empty()) continue;
    AssistMaterial s;
    s.title = m.title;
    s.content = llm::utf8_prefix(content, 400);
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<AssistMaterial> Service::collectStyleSamples(const Context& ctx, const AssistInput& in) {
  // Samples are optional: a blank knowledge base id, an absent collaborator or a failed retrieval
  // gives an empty list, and the rewrite goes on without them.
  if (trim_unicode_space(in.KnowledgeBaseID).empty() || !c_.emb || !c_.vec || !c_.chunks) return {};
  auto mats = retrieveKBMaterials(ctx, in);
  if (!mats || !*mats) return {};
  return styleSamples(**mats, 3);
}

void renderStyleSamples(std::string& out, const std::vector<AssistMaterial>& samples) {
  // Returning early keeps the intro and outro out of a prompt that has no samples to frame.
  if (samples.empty()) return;
  out += "\n\n";
  out += texts::kSamplesIntro;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    out += "片段" + std::to_string(i + 1);
    std::string title = trimmed(samples[i].title);
    if (!title.empty()) out += "《" + title + "》";
    out += "：" + samples[i].content + "\n---\n";
  }
  out += texts::kSamplesOutro;
}

std::string buildHumanizeRewritePrompt(const std::string& recast, const std::vector<AssistMaterial>& samples,
                                       const AssistInput& in) {
  std::string out(texts::kRewriteHeader);
  std::string body = trimmed(recast);
  // If the first pass came back blank, the user's own text is used, so the second pass still has
  // something to rewrite.
  out += body.empty() ? trimmed(in.Content) : body;
  renderStyleSamples(out, samples);
  if (std::string tone = trimmed(in.Tone); !tone.empty()) out += "\n\n语气：" + tone;
  if (std::string goal = trimmed(in.Goal); !goal.empty()) out += "\n写作目标：" + goal;
  return out;
}

Result<std::string> Service::assistHumanize(const Context& ctx, const DeltaFn* delta, const AssistInput& in) {
  // Validation is repeated here because this path does not go through prepareAssist.
  if (auto v = validateAssistInput(in); !v) return fail(v.error());
  // The first pass is never streamed; delta sees only pieces of the second, so a caller waits for
  // a full completion before the first piece arrives.
  auto recast = humanizeRecast(ctx, in.Content);
  if (!recast) return fail(recast.error().wrap("recast"));
  auto samples = collectStyleSamples(ctx, in);
  llm::CompletionRequest req = two_messages(texts::kHumanizeRules, buildHumanizeRewritePrompt(*recast, samples, in),
                                            0.95f);
  req.top_p = 0.95f;
  req.frequency_penalty = 0.5f;
  req.presence_penalty = 0.4f;
  if (delta) {
    std::string buffer;
    // Each piece joins the buffer before it is passed on, so on success the returned text equals
    // the pieces delivered. An error from delta becomes the handler's status.
    auto s = stream_pieces(*c_.chat, ctx, req, [&](const std::string& piece) -> Status {
      buffer += piece;
      return (*delta)(piece);
    });
    if (!s) return fail(s.error().wrap("humanize rewrite"));
    return buffer;
  }
  auto res = c_.chat->Complete(ctx, req);
  if (!res) return fail(res.error().wrap("humanize rewrite"));
  return std::move(res->content);
}

}  // namespace velmora::kb::generation
