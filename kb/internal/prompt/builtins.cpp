/*
 * Holds the built-in prompt templates, written in the syntax that engine.cpp parses, and hands
 * them out by name through Builtins.
 */
#include "internal/prompt/prompt.hpp"

namespace velmora::kb::prompt {

namespace {

constexpr std::string_view kTitle =
    "请为以下文章生成 3 个吸引点击且不夸张的标题，每行一个，按吸引力降序：\n\n{{.Content}}";

constexpr std::string_view kSummary = "请为以下文章生成 100 字以内的中文摘要，突出核心观点与结论：\n\n{{.Content}}";

// The engine fails on a field the record lacks, even inside {{if}}, so the data must hold Task,
// Action, Tone, Goal, Title, Context, Content and Materials; unused ones are left empty. Inside
// {{range .Materials}} the dot is one material, so .Title and .Content there are the material's
// own. The closing rules compare .Task and .Action with fixed texts, and a changed spelling
// silently drops its rule.
constexpr std::string_view kAssist =
    "你正在协助用户处理当前这篇主稿，只围绕主稿完成任务，不要生成各平台分发版本，也不要保存本次对话。\n"
    "【任务】\n"
    "{{.Task}}\n"
    "{{if .Action}}【操作】\n{{.Action}}\n{{end}}"
    "{{if .Tone}}【语气】\n{{.Tone}}\n{{end}}"
    "{{if .Goal}}【写作目标】\n{{.Goal}}\n{{end}}"
    "{{if .Title}}【标题】\n{{.Title}}\n{{end}}"
    "{{if .Context}}【上下文】\n{{.Context}}\n{{end}}"
    "{{if .Content}}【待处理文本】\n{{.Content}}\n{{end}}"
    "{{if .Materials}}【知识库资料】\n"
    "{{range .Materials}}资料{{if .Title}}《{{.Title}}》{{end}}：\n"
    "{{if .SourceURL}}来源链接：{{.SourceURL}}\n{{end}}"
    "{{if .PublishedAt}}发布时间：{{.PublishedAt}}\n{{end}}"
    "{{if .Tags}}标签：{{range .Tags}}{{.}} {{end}}\n{{end}}"
    "\n{{.Content}}\n---\n{{end}}{{end}}"
    "请直接完成任务。\n"
    "{{if eq .Task \"outline\"}}"
    "{{if eq .Action \"找选题\"}}- 给出 5 到 8 个可写的选题，每个写明推荐理由、可引用的知识库资料和切入角度。\n"
    "{{else}}- 输出 Markdown 大纲，每个小节写明写作意图，并标注可引用的资料。\n{{end}}{{end}}"
    "{{if eq .Task \"expand\"}}"
    "{{if eq .Action \"资料整理\"}}- 把资料归类为背景、观点、案例、数据、可引用段落和写作建议。\n"
    "{{else}}- 补充可直接放进正文的内容，只使用资料能够支撑的事实。\n{{end}}{{end}}"
    "{{if eq .Task \"imitate\"}}- 模仿资料的文风，但不要照抄资料的句子，也不要挪用其中的事实、人物、案例或数据，"
    "除非写作目标明确要求引用。\n"
    "{{if eq .Action \"整篇文章仿写\"}}- 输出一篇完整的文章。\n{{end}}"
    "{{if eq .Action \"选中段落仿写\"}}- 只输出改写后的那一段。\n{{end}}{{end}}"
    "{{if eq .Task \"rewrite\"}}- 只润色待处理文本，保留核心事实，不要输出各平台版本。\n{{end}}"
    "{{if eq .Task \"diagnose\"}}- 只输出 JSON，形如 {\"issues\":[...]}，每条问题包含 "
    "type、severity、excerpt、message、"
    "suggestion 和 material_ids；type 取 missing_source、contradiction、structure、duplicate、clickbait、"
    "weak_conclusion 之一；severity 取 low、medium、high 之一；没有资料支撑的事实标注为待核实，"
    "并尽量关联可引用的资料。\n{{end}}"
    "不要输出与任务无关的寒暄。";

}  // namespace

// The list is built on the first call and shared afterwards, so the returned reference stays
// valid.
const std::vector<Builtin>& Builtins() {
  static const std::vector<Builtin> all{{"title", kTitle}, {"summary", kSummary}, {"assist", kAssist}};
  return all;
}

}  // namespace velmora::kb::prompt
