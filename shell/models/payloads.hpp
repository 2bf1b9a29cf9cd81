#pragma once
// Payloads of the generation and index-rebuild events, and the request
// bodies of the document conversions.
#include <cstdint>
#include <string>

#include "shell/models/json/record.hpp"

namespace velmora::shell {

struct GenerateDeltaPayload {
  std::string taskId;
  std::string text;
};
struct GenerateDonePayload {
  std::string taskId;
};
struct GenerateErrorPayload {
  std::string taskId;
  std::int32_t code = 0;
  std::string message;
};
// Also read from the knowledge-base service's rebuild stream.
struct RebuildProgressPayload {
  std::string type;
  std::int32_t current = 0;
  std::int32_t total = 0;
  std::string message;
};
struct PandocInputBody {
  std::string input;
};
struct PandocOutputBody {
  std::string markdown;
  std::string output;
};

namespace json {
VELMORA_RECORD(GenerateDeltaPayload, field<&T::taskId>("taskId"), field<&T::text>("text"))
VELMORA_RECORD(GenerateDonePayload, field<&T::taskId>("taskId"))
VELMORA_RECORD(GenerateErrorPayload, field<&T::taskId>("taskId"), field<&T::code>("code"),
               field<&T::message>("message"))
VELMORA_RECORD(RebuildProgressPayload, field<&T::type>("type"), field<&T::current>("current"),
               field<&T::total>("total"), field<&T::message>("message"))
VELMORA_RECORD(PandocInputBody, field<&T::input>("input"))
VELMORA_RECORD(PandocOutputBody, field<&T::markdown>("markdown"), field<&T::output>("output"))
}  // namespace json

}  // namespace velmora::shell
