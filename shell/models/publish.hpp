#pragma once
// The request of one publish run: its options and target accounts.
#include <cstdint>
#include <string>
#include <vector>

#include "shell/models/record.hpp"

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

namespace json {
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

}  // namespace velmora::shell
