#pragma once
// The fixed Chinese texts that the generation services send to models.
#include <string_view>

namespace velmora::kb::generation::texts {

// Every answer is Markdown.
extern const std::string_view kMarkdownRule;
// The writing assistant's system rules (before the Markdown rule).
extern const std::string_view kAssistantRules;

// Rule blocks appended to the assist prompt.
extern const std::string_view kImitateRules;
extern const std::string_view kTopicRules;
extern const std::string_view kOrganiseRules;
extern const std::string_view kNaturalRules;

// The humanizing rewrite: first pass, second pass, its message parts.
extern const std::string_view kRecastRules;
extern const std::string_view kHumanizeRules;
extern const std::string_view kRewriteHeader;
extern const std::string_view kSamplesIntro;
extern const std::string_view kSamplesOutro;

// Image prompts.
extern const std::string_view kImagePromptSystem;
extern const std::string_view kCoverRequirement;

}  // namespace velmora::kb::generation::texts
