// `velmora --headless` driven over its standard input and output.
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include <map>

#include "support/child.hpp"
#include "support/temp_home.hpp"

namespace velmora::test {
namespace {

std::map<int, nlohmann::json> answers_by_id(const std::string& out, std::vector<nlohmann::json>* others = nullptr) {
  std::map<int, nlohmann::json> by_id;
  std::size_t start = 0, nl;
  while ((nl = out.find('\n', start)) != std::string::npos) {
    auto line = nlohmann::json::parse(out.substr(start, nl - start));  // every line is one JSON object
    start = nl + 1;
    if (line.contains("id") && line["id"].is_number()) {
      EXPECT_EQ(by_id.count(line["id"].get<int>()), 0u) << "answered twice: " << line.dump();
      by_id[line["id"].get<int>()] = line;
    } else if (others) {
      others->push_back(line);
    }
  }
  EXPECT_EQ(start, out.size()) << "unterminated output line";
  return by_id;
}

TEST(Headless, JsonLinesInAndOut) {
  TempHome home;
  Child shell(bin_path("velmora"), {"--headless"}, true);
  ASSERT_TRUE(shell.write_input(
      R"({"id":1,"cmd":"get_system_info","args":{"ignored":true}})"
      "\n"
      R"({"id":2,"cmd":"kb_search","args":{"payload":{}}})"
      "\n"
      R"({"id":3,"cmd":"kb_search "})"
      "\n"
      R"({"id":4,"cmd":"get_dashboard","raw":"AAEC"})"
      "\n"
      R"({"id":5,"cmd":"kb_search","raw":"AAEC"})"
      "\n"
      "{\"id\":6,\"cmd\":\"kb_search\",\"args\":{\"kbId\":1,\"kbId\":2}}\n"
      "not json\n"
      "\n"
      R"({"id":7,"cmd":"get_system_info"})"));  // last line without a line feed
  shell.close_input();
  std::string out = shell.read_rest();
  EXPECT_EQ(shell.wait(), 0);
  std::vector<nlohmann::json> others;
  auto a = answers_by_id(out, &others);
  ASSERT_EQ(a.size(), 7u) << out;
  EXPECT_TRUE(a[1]["ok"].get<bool>());
  EXPECT_EQ(a[1]["value"]["arch"], "x86_64");
  EXPECT_FALSE(a[2]["ok"].get<bool>());
  EXPECT_EQ(a[2]["error"], "invalid args `kbId` for command `kb_search`: command kb_search missing required key kbId");
  EXPECT_EQ(a[3]["error"], "command kb_search  not found");
  EXPECT_EQ(a[4]["error"], "the command get_dashboard is not available in this build yet");
  EXPECT_NE(a[5]["error"].get<std::string>().find("raw bytes"), std::string::npos);
  // The page's arguments are a JSON value: a repeated key keeps the last.
  EXPECT_EQ(a[6]["error"], "invalid args `payload` for command `kb_search`: command kb_search missing required key payload");
  EXPECT_TRUE(a[7]["ok"].get<bool>());
  ASSERT_EQ(others.size(), 1u);  // the line that is not JSON
  EXPECT_TRUE(others[0]["id"].is_null());
  EXPECT_FALSE(others[0]["ok"].get<bool>());
}

// Without --headless the desktop host needs a display: with none it fails
// cleanly, writing nothing on standard output.
TEST(Headless, WithoutTheFlagAndWithoutADisplayTheDesktopFailsCleanly) {
  TempHome home;
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  Child shell(bin_path("velmora"));
  EXPECT_EQ(shell.read_rest(), "");
  EXPECT_NE(shell.wait(), 0);
}

}  // namespace
}  // namespace velmora::test
