#pragma once
// Payloads of the generation and index-rebuild events, and the request
// bodies of the document conversions.
#include <cstdint>
#include <string>

#include "shell/models/record.hpp"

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
VELMORA_RECORD_DECL(GenerateDeltaPayload, field<&GenerateDeltaPayload::taskId>("taskId"),
             field<&GenerateDeltaPayload::text>("text"))
VELMORA_RECORD_DECL(GenerateDonePayload, field<&GenerateDonePayload::taskId>("taskId"))
VELMORA_RECORD_DECL(GenerateErrorPayload, field<&GenerateErrorPayload::taskId>("taskId"),
             field<&GenerateErrorPayload::code>("code"), field<&GenerateErrorPayload::message>("message"))
VELMORA_RECORD_DECL(RebuildProgressPayload, field<&RebuildProgressPayload::type>("type"),
             field<&RebuildProgressPayload::current>("current"), field<&RebuildProgressPayload::total>("total"),
             field<&RebuildProgressPayload::message>("message"))
VELMORA_RECORD_DECL(PandocInputBody, field<&PandocInputBody::input>("input"))
VELMORA_RECORD_DECL(PandocOutputBody, field<&PandocOutputBody::markdown>("markdown"),
             field<&PandocOutputBody::output>("output"))
}  // namespace json

}  // namespace velmora::shell
