#pragma once
// Records that the shell makes itself for command replies: the pandoc status.
#include <optional>
#include <string>

#include "shell/models/record.hpp"

namespace velmora::shell {

struct PandocStatus {
  bool installed = false;
  std::optional<std::string> path;  // only when installed
  bool supported = true;
};

namespace json {
template <>
struct RecordTraits<PandocStatus> {
  static const RecordDecl<PandocStatus>& decl() {
    static const RecordDecl<PandocStatus> d{"PandocStatus",
                                            {field<&PandocStatus::installed>("installed"),
                                             field<&PandocStatus::path>("path", Rule::Optional),
                                             field<&PandocStatus::supported>("supported")}};
    return d;
  }
};
}  // namespace json

}  // namespace velmora::shell
