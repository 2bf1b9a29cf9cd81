#pragma once
// Prices of chat models in US dollars per million tokens, matched by the
// longest table name that prefixes the model name.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace velmora::kb::generation {

struct modelPrice {
  double input = 0;
  double output = 0;
};

using PriceTable = std::map<std::string, modelPrice, std::less<>>;

// The twelve listed models.
const PriceTable& Prices();

struct PriceMatch {
  bool found = false;
  double input = 0, output = 0;
};
PriceMatch matchPrice(const PriceTable& table, std::string_view model);

struct CostEstimate {
  double usd = 0;
  bool estimated = false;  // no listed price
};
CostEstimate EstimateChat(std::string_view model, std::int64_t prompt_tokens, std::int64_t completion_tokens);

}  // namespace velmora::kb::generation
