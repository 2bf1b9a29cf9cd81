/*
 * Estimates the dollar cost of a chat call from its token counts. EstimateChat looks the model up
 * in the static price table through matchPrice and scales both prices from a million tokens down
 * to the counts given.
 */
#include "internal/generation/prices.hpp"

#include "internal/llm/text.hpp"
#include "velmora/common/utf8.hpp"

namespace velmora::kb::generation {

const PriceTable& Prices() {
  static const PriceTable table{
      {"gpt-4o", {2.5, 10.0}},  {"gpt-4o-mini", {0.15, 0.6}},   {"gpt-4-turbo", {10.0, 30.0}},
      {"gpt-4", {30.0, 60.0}},  {"gpt-3.5-turbo", {0.5, 1.5}},  {"o1", {15.0, 60.0}},
      {"o1-mini", {3.0, 12.0}}, {"deepseek-chat", {0.27, 1.1}}, {"deepseek-reasoner", {0.55, 2.19}},
      {"qwen-max", {2.8, 8.4}}, {"qwen-plus", {0.4, 1.2}},      {"qwen-turbo", {0.05, 0.2}},
  };
  return table;
}

PriceMatch matchPrice(const PriceTable& table, std::string_view model) {
  std::string key = llm::to_lower(trim_unicode_space(model));
  if (key.empty()) return {};
  if (auto it = table.find(key); it != table.end()) return {true, it->second.input, it->second.output};
  // Without an exact entry the longest prefix wins: "gpt-4o-mini-x" starts with "gpt-4", "gpt-4o"
  // and "gpt-4o-mini", and takes the last.
  const modelPrice* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& [name, price] : table) {
    if (key.starts_with(name) && name.size() > best_len) {
      best = &price;
      best_len = name.size();
    }
  }
  if (!best) return {};
  return {true, best->input, best->output};
}

CostEstimate EstimateChat(std::string_view model, std::int64_t prompt_tokens, std::int64_t completion_tokens) {
  PriceMatch p = matchPrice(Prices(), model);
  if (!p.found) return {0, true};
  // For gpt-4o, 1000 prompt and 500 completion tokens cost 0.0025 + 0.005 = 0.0075 dollars.
  return {p.input * static_cast<double>(prompt_tokens) / 1000000.0 +
              p.output * static_cast<double>(completion_tokens) / 1000000.0,
          false};
}

}  // namespace velmora::kb::generation
