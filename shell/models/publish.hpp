#pragma once
// The request of one publish run (its options and target accounts), the
// events of its stream as the page gets them, and the result that the
// backend reports at the end.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shell/models/json/json_text.hpp"
#include "shell/models/json/record.hpp"

namespace velmora::shell {

struct PostAccount {
  std::int64_t id = 0;
  std::string platName;
  nlohmann::json settings;  // kept whole, null included
};

struct PublishRequestBody {
  bool headless = false;
  bool syncDraft = false;
  bool closeBrowser = false;
  std::vector<PostAccount> postAccounts;
};

// One streamed backend event, the payload of publish:event. Every key is
// written, an absent value as null.
struct BackendEvent {
  std::optional<std::int64_t> id;
  std::string event_type;
  std::optional<JsonText> data;
  std::int64_t timestamp = 0;  // milliseconds since the epoch
  std::optional<std::string> msg;
};

// The `finish` event's data.
struct FinishData {
  std::optional<std::string> msg;
  std::vector<bool> res;
};

namespace json {
template <>
struct RecordTraits<BackendEvent> {
  static const RecordDecl<BackendEvent>& decl() {
    using E = BackendEvent;
    static const RecordDecl<E> d{"BackendEvent",
                                 {field<&E::id>("id", Rule::Optional), field<&E::event_type>("event_type"),
                                  field<&E::data>("data", Rule::Optional), field<&E::timestamp>("timestamp"),
                                  field<&E::msg>("msg", Rule::Optional)}};
    return d;
  }
};

template <>
struct RecordTraits<FinishData> {
  static const RecordDecl<FinishData>& decl() {
    static const RecordDecl<FinishData> d{
        "FinishData", {field<&FinishData::msg>("msg", Rule::Optional), field<&FinishData::res>("res")}};
    return d;
  }
};

template <>
struct RecordTraits<PostAccount> {
  static const RecordDecl<PostAccount>& decl() {
    static const RecordDecl<PostAccount> d{"PostAccount",
                                           {field<&PostAccount::id>("id"), field<&PostAccount::platName>("platName"),
                                            field<&PostAccount::settings>("settings")}};
    return d;
  }
};

template <>
struct RecordTraits<PublishRequestBody> {
  static const RecordDecl<PublishRequestBody>& decl() {
    using P = PublishRequestBody;
    static const RecordDecl<P> d{"PublishRequestBody",
                                 {field<&P::headless>("headless"), field<&P::syncDraft>("syncDraft"),
                                  field<&P::closeBrowser>("closeBrowser"), field<&P::postAccounts>("postAccounts")}};
    return d;
  }
};
}  // namespace json

// Reads the data text of a `finish` event straight from the text, so that a
// repeated key is refused; only an object is a FinishData.
inline expected<FinishData, std::string> read_finish_data(std::string_view data_text) {
  json::TextReader r(data_text);
  int c = r.peek_ws();
  if (c != '{') {
    if (c < 0) r.fail("EOF while parsing a value");
    else r.fail_type("struct FinishData");
    return unexpected(r.error());
  }
  return json::read_text<FinishData>(data_text);
}

}  // namespace velmora::shell
