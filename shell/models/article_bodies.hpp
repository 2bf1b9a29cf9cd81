#pragma once
// The bodies that create, change and save articles. Key order and letter
// case are the backend's (`tempID` in one body, `tempId` in the other).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shell/models/json/record.hpp"

namespace velmora::shell {

struct CreateContentBody {
  std::string title;
  std::string desc;
  std::vector<std::string> files;
  std::vector<std::string> thumb;
};

// The stored flags are always sent as false.
struct UpdateArticleBody {
  std::string title;
  std::string desc;
  std::vector<std::string> files;
  std::vector<std::string> thumb;
  bool autoThumb = false;
  bool syncDraft = false;
  bool headless = false;
};

// `autoThumb` stands before `thumb` here.
struct SaveArticleBody {
  std::int64_t tempID = 0;
  std::string title;
  std::string desc;
  std::vector<std::string> files;
  bool autoThumb = false;
  std::vector<std::string> thumb;
};

struct PrepareSaveArticleBody {
  std::optional<std::int64_t> tempId;  // left out when none
  std::string title;
  std::string desc;
  std::vector<std::string> files;
  std::string content;
  std::string markdown;
};

namespace json {
VELMORA_RECORD(CreateContentBody, field<&T::title>("title"), field<&T::desc>("desc"), field<&T::files>("files"),
               field<&T::thumb>("thumb"))
VELMORA_RECORD(UpdateArticleBody, field<&T::title>("title"), field<&T::desc>("desc"), field<&T::files>("files"),
               field<&T::thumb>("thumb"), field<&T::autoThumb>("autoThumb"), field<&T::syncDraft>("syncDraft"),
               field<&T::headless>("headless"))
VELMORA_RECORD(SaveArticleBody, field<&T::tempID>("tempID"), field<&T::title>("title"), field<&T::desc>("desc"),
               field<&T::files>("files"), field<&T::autoThumb>("autoThumb"), field<&T::thumb>("thumb"))
VELMORA_RECORD(PrepareSaveArticleBody, opt<&T::tempId>("tempId", Write::OmitWhenNone), field<&T::title>("title"),
               field<&T::desc>("desc"), field<&T::files>("files"), field<&T::content>("content"),
               field<&T::markdown>("markdown"))
}  // namespace json

}  // namespace velmora::shell
