/*
 * Turns an article's title and content into illustration prompts by asking a chat model for a JSON
 * array and reading its answer. GenerateImagePrompts checks the input, picks a style modifier from
 * StylePresets, sends one request and hands the answer to parseImagePrompts. The parser tolerates
 * code fences and prose around the array but rejects elements of the wrong shape. The provider
 * name "mock" bypasses the model and gets fixed prompts.
 */
#include "internal/generation/service.hpp"
#include "internal/generation/texts.hpp"
#include "internal/llm/text.hpp"
#include "velmora/common/utf8.hpp"

namespace velmora::kb::generation {

void to_json(nlohmann::ordered_json& j, const ImagePrompt& p) {
  j = nlohmann::ordered_json{{"prompt", p.prompt}, {"negative", p.negative}, {"alt", p.alt}};
}

// The "flat" entry has to stay: GenerateImagePrompts falls back to it through at(), which throws
// when the key is missing.
const std::map<std::string, std::string, std::less<>>& StylePresets() {
  static const std::map<std::string, std::string, std::less<>> presets{
      {"flat", "flat illustration style, vector art, clean shapes, vibrant colors, minimal shading"},
      {"photo", "photorealistic, professional photography, natural lighting, shallow depth of field, high detail"},
      {"render3d", "3D render, soft studio lighting, smooth materials, octane render, high quality"},
      {"watercolor", "watercolor painting, hand-drawn, soft edges, artistic brush strokes, paper texture"},
      {"tech", "futuristic tech style, neon accents, dark background, digital interface elements, sci-fi atmosphere"},
      {"minimal", "minimalist design, generous negative space, simple geometric composition, muted color palette"},
  };
  return presets;
}

namespace {

constexpr const char* kMockNegative = "blurry, low quality, text, watermark";

std::vector<ImagePrompt> mock_prompts() {
  return {
      {"a glowing lightbulb above an open book, flat illustration style, vector art, clean shapes", kMockNegative,
       "灵感与知识的概念插图"},
      {"a person writing at a tidy desk by a bright window, flat illustration style, warm colors", kMockNegative,
       "专注写作的场景插图"},
      {"abstract geometric shapes forming an upward arrow, flat illustration style, gradient colors", kMockNegative,
       "成长趋势的抽象图形"},
  };
}

}  // namespace

Result<std::vector<ImagePrompt>> parseImagePrompts(const std::string& answer) {
  std::string_view s = trim_unicode_space(answer);
  // A fence tagged json loses 7 characters here, a bare one 3 on the next line, so either form
  // leaves just the body.
  if (s.starts_with("```json")) s.remove_prefix(7);
  if (s.starts_with("```")) s.remove_prefix(3);
  if (s.ends_with("```")) s.remove_suffix(3);
  // Taking the first '[' to the last ']' drops surrounding prose: "Sure: [{...}] Done" parses as
  // "[{...}]". The open >= close test also refuses a ']' that comes before the '['.
  auto open = s.find('[');
  auto close = s.rfind(']');
  if (open == std::string_view::npos || close == std::string_view::npos || open >= close)
    return fail("输出中未找到 JSON 数组");
  nlohmann::json arr;
  try {
    arr = nlohmann::json::parse(s.substr(open, close - open + 1));
  } catch (const nlohmann::json::exception& e) {
    return fail(Error(e.what()).wrap("解析 JSON"));
  }
  if (!arr.is_array()) return fail("解析 JSON: not an array");
  // An absent or null field reads as an empty string, while a field of another type, such as a
  // number, fails the whole answer.
  auto text = [](const nlohmann::json& o, const char* key) -> Result<std::string> {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return std::string();
    if (!it->is_string()) return fail(Error(std::string("field ") + key + " is not a string").wrap("解析 JSON"));
    return it->get<std::string>();
  };
  std::vector<ImagePrompt> out;
  for (const auto& e : arr) {
    if (!e.is_object()) return fail("解析 JSON: an element is not an object");
    auto p = text(e, "prompt");
    auto n = text(e, "negative");
    auto a = text(e, "alt");
    if (!p) return fail(p.error());
    if (!n) return fail(n.error());
    if (!a) return fail(a.error());
    // An element with a blank prompt is dropped without an error; if that leaves none, the answer
    // fails below.
    if (trim_unicode_space(*p).empty()) continue;
    out.push_back(ImagePrompt{std::move(*p), std::move(*n), std::move(*a)});
  }
  if (out.empty()) return fail("解析结果为空");
  return out;
}

Result<std::vector<ImagePrompt>> GenerateImagePrompts(const Context& ctx, llm::ChatClient& chat,
                                                      const std::string& provider, const std::string& title,
                                                      const std::string& content, const std::string& purpose,
                                                      const std::string& style) {
  // One non-blank text is enough. This check precedes the mock branch, so blank input fails there
  // too.
  if (trim_unicode_space(title).empty() && trim_unicode_space(content).empty()) return fail("标题与内容至少需要一项");
  if (provider == "mock") return mock_prompts();
  const auto& presets = StylePresets();
  auto it = presets.find(style);
  // Style keys match exactly, so an unknown or empty style gets the flat modifier. Both branches
  // refer into the static map, which keeps the reference valid.
  const std::string& modifier = it != presets.end() ? it->second : presets.at("flat");
  // Content is cut to its first 2000 code points to bound the request. The modifier is only passed
  // to the model as an instruction; the returned prompts are not altered here.
  std::string user = "文章标题：" + title + "\n\n文章内容：\n" + llm::utf8_prefix(content, 2000) +
                     "\n\n风格修饰词（拼接到每条 prompt 结尾）：" + modifier;
  if (purpose == "cover") user += "\n\n额外要求：" + std::string(texts::kCoverRequirement);
  llm::CompletionRequest req;
  req.messages = {{"system", std::string(texts::kImagePromptSystem)}, {"user", std::move(user)}};
  req.temperature = 0.7f;
  auto res = chat.Complete(ctx, req);
  if (!res) return fail(res.error());
  auto prompts = parseImagePrompts(res->content);
  if (!prompts) return fail(prompts.error().wrap("提示词生成失败，请重试"));
  return prompts;
}

}  // namespace velmora::kb::generation
