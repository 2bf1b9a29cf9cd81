// The update records: how manifests and the feed are read, and the forms
// written to the interface.
#include <gtest/gtest.h>

#include "shell/models/update.hpp"

using namespace velmora::shell;

namespace {

// A complete entry with its four keys, for the rows where the entry itself is not what is being
// tested.
const char* kEntry = R"({"url":"https://r/x","size":12,"sha256":"ab","signature":"c2ln"})";

// Both arguments are pasted in as raw JSON, so a caller can pass the wrong kind of value for
// `targets`. `extra` lands between `version` and `targets` and must bring its own leading comma:
// `,"version":"2"` gives a manifest with two version keys.
std::string manifest_with(const std::string& targets, const std::string& extra = "") {
  return R"({"name":"velmora_kb","version":"v2.3.3")" + extra + R"(,"targets":)" + targets + "}";
}

}  // namespace

TEST(UpdateRecords, ManifestReadingRules) {
  struct Case {
    std::string text;
    bool ok;
    std::string why;
  };
  // Only the signature matters here: `size` is missing too, but an entry may leave that out.
  std::string other_without_sig = R"({"url":"u","sha256":"s"})";
  // One bad entry refuses the whole manifest, whatever platform it is for. The size
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds.
  std::vector<Case> cases = {
      {manifest_with("{}"), true, "empty targets"},
      {manifest_with(std::string(R"({"x86_64-unknown-linux-gnu":)") + kEntry + "}",
                     R"(,"min_app_version":null,"notes":null,"pub_date":"2025-01-01")"),
       true, "nulls and unknown keys"},
      {manifest_with(R"({"other":)" + other_without_sig + "}"), false, "an entry for another platform is read in full"},
      {manifest_with("{}", R"(,"version":"2")"), false, "a repeated known key"},
      {manifest_with(R"({"a":{"url":"u","size":-1,"sha256":"s","signature":"g"}})"), false, "negative size"},
      {manifest_with(R"({"a":{"url":"u","size":1.5,"sha256":"s","signature":"g"}})"), false, "fractional size"},
      {manifest_with(R"({"a":{"url":"u","size":18446744073709551616,"sha256":"s","signature":"g"}})"), false,
       "size above 64 bits"},
      {manifest_with(R"({"a":{"url":"u","size":null,"sha256":"s","signature":"g","extra":[1]}})"), true,
       "null size, unknown key in an entry"},
      {R"({"name":"velmora_kb","version":"1"})", false, "targets required"},
      {manifest_with("{}") + " x", false, "trailing text"},
      {"", false, "empty body"},
      {manifest_with("[]"), false, "targets must be an object"},
  };
  for (const auto& c : cases) {
    auto m = json::read_text<SidecarManifest>(c.text);
    // The error is read only when there is no manifest, so the message can be built for rows of
    // either outcome.
    EXPECT_EQ(m.has_value(), c.ok) << c.why << ": " << c.text << (m ? "" : " -> " + m.error());
  }
}

// Platform names are keys of a map, where a repeat replaces the earlier entry. That differs from a
// repeated field of the record, such as `version` in the table above, which is a fault.
TEST(UpdateRecords, RepeatedPlatformKeyTheLaterWins) {
  auto m = json::read_text<SidecarManifest>(manifest_with(
      R"({"p":{"url":"first","sha256":"s","signature":"g"},"p":{"url":"second","size":3,"sha256":"s","signature":"g"}})"));
  ASSERT_TRUE(m) << m.error();
  // The count comes first because operator[] below would add an empty entry for a missing key.
  ASSERT_EQ(m->targets.size(), 1u);
  EXPECT_EQ(m->targets["p"].url, "second");
  EXPECT_EQ(m->targets["p"].size, 3u);
}

TEST(UpdateRecords, WrittenForms) {
  // The values are matched to the fields by position, so a field added or moved in the struct
  // changes what this line sets.
  SidecarUpdateCheck check{"velmora_server", std::nullopt, "2.4.0", true, true, std::nullopt, std::nullopt};
  // Empty optionals are written as null and their keys are kept, so the interface finds the same
  // set of keys each time.
  EXPECT_EQ(json::to_json_text(std::vector<SidecarUpdateCheck>{check}),
            R"([{"name":"velmora_server","current_version":null,"latest_version":"2.4.0","update_available":true,)"
            R"("min_app_satisfied":true,"notes":null,"error":null}])");
  EXPECT_EQ(json::to_json_text(SidecarVersions{"v2.3.11", std::nullopt}), R"({"server":"v2.3.11","kb":null})");
  SidecarInstallReport report{{{"velmora_kb", std::nullopt, "v2.3.3"}}, {{"velmora_server", "boom"}}};
  EXPECT_EQ(json::to_json_text(report), R"({"installed":[{"name":"velmora_kb","from":null,"to":"v2.3.3"}],)"
                                        R"("failed":[{"name":"velmora_server","error":"boom"}]})");
  EXPECT_EQ(json::to_json_text(SidecarInstallReport{}), R"({"installed":[],"failed":[]})");
  // With the total unknown, `percent` stays a plain 0 while `total` is null.
  EXPECT_EQ(json::to_json_text(SidecarDownloadProgress{"velmora_kb", 7, std::nullopt, 0}),
            R"({"name":"velmora_kb","downloaded":7,"total":null,"percent":0})");
  // Only the version is set, so the text below also fixes the default of each other field.
  AppUpdateStatus s;
  s.current_version = "2.3.4";
  EXPECT_EQ(json::to_json_text(s),
            R"({"available":false,"current_version":"2.3.4","latest_version":null,"update_info":null,)"
            R"("checking":false,"downloading":false,"download_progress":0,"error":null})");
  s.update_info = AppUpdateInfo{"2.4.0", "", "未知日期", "sig", "https://r/p"};
  // Only the nested object is looked for, since the fields around it were compared in full above.
  // Empty notes are written as "" and not as null.
  EXPECT_NE(
      json::to_json_text(s).find(
          R"("update_info":{"version":"2.4.0","notes":"","pub_date":"未知日期","signature":"sig","url":"https://r/p"})"),
      std::string::npos);
}
