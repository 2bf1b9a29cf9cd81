// Fingerprint templates in the store file under a temporary XDG_DATA_HOME:
// the commands, defaults, the moved-aside unreadable store, overlapping
// changes and a failed write.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "shell/app/dispatcher.hpp"
#include "shell/lib/fingerprint_store.hpp"
#include "shell/platform/headless.hpp"
#include "support/temp_home.hpp"

using nlohmann::json;
using velmora::shell::AppState;
using velmora::shell::invoke_dispatch;
namespace platform = velmora::shell::platform;
namespace fs = std::filesystem;

namespace {

// Runs the real command dispatcher on a headless app whose loop has its own thread. Tests send
// commands through call() and look at the store file directly, so both the replies and what
// reaches the disk are checked.
class Templates : public ::testing::Test {
 protected:
  // State and handler are in place before the loop thread starts, so no command can arrive without
  // them.
  void SetUp() override {
    app_.manage(std::make_shared<AppState>());
    app_.set_invoke_handler([this](platform::Invocation& inv) { return invoke_dispatch(app_, inv); });
    loop_ = std::thread([this] { app_.run(nullptr); });
  }
  void TearDown() override {
    // The loop must be told to exit before the join, which would otherwise wait for ever.
    app_.exit(0);
    loop_.join();
  }
  // Blocks until the command has answered. Returns whether it succeeded and its parsed reply,
  // which is the error text when it failed.
  std::pair<bool, json> call(const std::string& cmd, json args = json::object()) {
    platform::InvokePayload p;
    p.json = std::move(args);
    auto [ok, text] = app_.invoke_and_wait(cmd, std::move(p));
    return {ok, json::parse(text)};
  }
  std::string store_path() { return app_.app_data_dir() + "/fingerprint-templates.json"; }
  std::vector<std::string> aside_files() {
    std::vector<std::string> out;
    std::error_code ec;
    // The data directory may not exist yet, and directory_iterator would throw on it.
    if (!fs::is_directory(app_.app_data_dir(), ec)) return out;
    for (const auto& e : fs::directory_iterator(app_.app_data_dir()))
      if (e.path().filename().string().starts_with("fingerprint-templates.json.bad-")) out.push_back(e.path());
    return out;
  }

  // Declared first, so the temporary home exists before app_ is built and outlives it.
  velmora::test::TempHome home_;
  platform::HeadlessApp app_;
  std::thread loop_;
};

TEST_F(Templates, CreateListUpdateDelete) {
  EXPECT_EQ(call("get_fingerprint_templates").second, json::array());
  // The name is trimmed at both ends, including the ideographic space U+3000. Both custom
  // arguments with the key "--a" are kept, and an empty platform that was given stays empty
  // instead of taking the default.
  auto [ok, t] = call("create_fingerprint_template",
                      {{"name", "\u3000 Work \t"},
                       {"acceptLang", "zh-CN"},
                       {"hardwareConcurrency", 8},
                       {"customArgs", {{{"key", "--a"}, {"value", "1"}}, {{"key", "--a"}, {"value", "2"}}}},
                       {"platform", ""}});
  ASSERT_TRUE(ok) << t;
  EXPECT_EQ(t["name"], "Work");
  EXPECT_EQ(t["accept_lang"], "zh-CN");
  EXPECT_EQ(t["platform"], "");
  EXPECT_EQ(t["brand"], "Chrome");
  EXPECT_TRUE(t["fingerprint"].is_null());
  EXPECT_EQ(t["disable_non_proxied_udp"], true);
  EXPECT_EQ(t["custom_args"].size(), 2u);
  EXPECT_EQ(t.size(), 16u);
  std::vector<std::string> keys;
  for (auto it = t.begin(); it != t.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(t["id"].get<std::string>().size(), 36u);
  std::string created = t["created_at"];
  // Unix milliseconds have 13 digits from 2001 until 2286.
  EXPECT_EQ(created.size(), 13u);
  auto [ok2, t2] = call("create_fingerprint_template", {{"name", "Second"}});
  ASSERT_TRUE(ok2);
  auto list = call("get_fingerprint_templates").second;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["name"], "Second");
  // An update keeps id and created_at and resets what it leaves out.
  EXPECT_TRUE(call("update_fingerprint_template", {{"id", t["id"]}, {"name", "Renamed"}}).second.is_null());
  list = call("get_fingerprint_templates").second;
  EXPECT_EQ(list[0]["name"], "Renamed");
  EXPECT_EQ(list[0]["id"], t["id"]);
  EXPECT_EQ(list[0]["created_at"], created);
  EXPECT_EQ(list[0]["accept_lang"], "");
  // Left out, platform falls back to "windows", unlike the empty string given at creation.
  EXPECT_EQ(list[0]["platform"], "windows");
  EXPECT_TRUE(list[0]["hardware_concurrency"].is_null());
  EXPECT_EQ(call("update_fingerprint_template", {{"id", "nope"}, {"name", "x"}}).second, "指纹模板不存在");
  // The id is unknown here too, yet the name error comes back: the name is checked before the
  // template is looked up.
  EXPECT_EQ(call("update_fingerprint_template", {{"id", "nope"}, {"name", "\u3000"}}).second,
            "参数无效: 模板名称不能为空");
  // Ids are compared with case, so the same id in capitals finds nothing.
  std::string upper = t["id"].get<std::string>();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(call("delete_fingerprint_template", {{"id", upper}}).second, "指纹模板不存在");
  EXPECT_TRUE(call("delete_fingerprint_template", {{"id", t["id"]}}).second.is_null());
  EXPECT_EQ(call("get_fingerprint_templates").second.size(), 1u);
}

TEST_F(Templates, ArgumentFaultsTouchNothing) {
  // In turn: a number as the name, a custom argument without its value, a core count of 2^32,
  // which is one above the largest 32-bit unsigned value, a fraction as the fingerprint, and a
  // string in place of a boolean.
  const json cases[] = {
      {{"name", 5}},
      {{"name", "a"}, {"customArgs", {{{"key", "k"}}}}},
      {{"name", "a"}, {"hardwareConcurrency", 4294967296.0}},
      {{"name", "a"}, {"fingerprint", 1.5}},
      {{"name", "a"}, {"disableNonProxiedUdp", "true"}},
  };
  for (const auto& args : cases) {
    auto [ok, err] = call("create_fingerprint_template", args);
    EXPECT_FALSE(ok) << args;
    EXPECT_NE(err.get<std::string>().find("invalid args"), std::string::npos) << err;
  }
  // A refused call must not even create the store file.
  EXPECT_FALSE(fs::exists(store_path()));
  // The empty name is refused before the store is opened.
  EXPECT_EQ(call("create_fingerprint_template", {{"name", " "}}).second, "参数无效: 模板名称不能为空");
  EXPECT_FALSE(fs::exists(store_path()));
}

// The store file is read once per run, so each stored text gets a fresh
// shell of its own.
class StoredText : public Templates, public ::testing::WithParamInterface<const char*> {};

TEST_P(StoredText, AnUnreadableStoreIsMovedAsideNeverOverwritten) {
  const std::string text = GetParam();
  // Written before the first command, because that is when the store is read.
  velmora::test::write_text(store_path(), text);
  EXPECT_EQ(call("get_fingerprint_templates").second, json::array());
  EXPECT_EQ(call("delete_fingerprint_template", {{"id", "a"}}).second, "指纹模板不存在");
  auto aside = aside_files();
  // Two commands have run by now, but the file was moved aside just once; the second worked on the
  // empty list.
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(velmora::test::read_text(aside[0]), text);
  // The first save after the move makes a new store file and must leave the one moved aside as it
  // was.
  ASSERT_TRUE(call("create_fingerprint_template", {{"name", "fresh"}}).first);
  EXPECT_EQ(velmora::test::read_text(aside[0]), text);
  EXPECT_EQ(call("get_fingerprint_templates").second.size(), 1u);
}

// One fault makes the whole store unreadable. The texts are broken JSON, a list that is an object,
// a second entry without created_at beside a good first one, a fractional fingerprint, and a core
// count of 2^32.
INSTANTIATE_TEST_SUITE_P(
    Unreadable, StoredText,
    ::testing::Values("{nope", R"({"list":{"id":"x"}})",
                      R"({"list":[{"id":"a","name":"n","created_at":"1"},{"id":"b","name":"m"}]})",
                      R"({"list":[{"id":"a","name":"n","created_at":"1","fingerprint":2.5}]})",
                      R"({"list":[{"id":"a","name":"n","created_at":"1","hardware_concurrency":4294967296}]})"));

TEST_F(Templates, StoredDefaultsAndUnknownKeysDroppedAtTheNextSave) {
  // Stored keys are in snake case, so acceptLang is unknown here although the commands take it as
  // an argument. The value is ignored and accept_lang reads as empty. A negative fingerprint is
  // valid.
  velmora::test::write_text(store_path(),
                            R"({"list":[{"id":"a","name":"n","created_at":"1","acceptLang":"x","fingerprint":-5}]})");
  auto list = call("get_fingerprint_templates").second;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["platform"], "windows");
  EXPECT_EQ(list[0]["brand"], "Chrome");
  EXPECT_EQ(list[0]["disable_non_proxied_udp"], true);
  EXPECT_EQ(list[0]["accept_lang"], "");
  EXPECT_EQ(list[0]["fingerprint"], -5);
  ASSERT_TRUE(call("create_fingerprint_template", {{"name", "b"}}).first);
  // A save writes the list anew from the known fields, which is how the unknown key disappears.
  EXPECT_EQ(velmora::test::read_text(store_path()).find("acceptLang"), std::string::npos);
  EXPECT_TRUE(aside_files().empty());
}

TEST_F(Templates, OverlappingCreatesAreAllKept) {
  std::vector<std::thread> threads;
  // Each create reads the list, adds to it and saves it. If two could overlap, one would overwrite
  // the other's entry and fewer than 16 would remain.
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([this, i] { call("create_fingerprint_template", {{"name", "t" + std::to_string(i)}}); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(call("get_fingerprint_templates").second.size(), 16u);
}

TEST_F(Templates, AFailedWriteLeavesTheListAsItWas) {
  ASSERT_TRUE(call("create_fingerprint_template", {{"name", "kept"}}).first);
  // A directory in the store file's place: the rename of the new file
  // fails, for root too.
  fs::remove(store_path());
  // The file has to go first, since a directory cannot be created over it. The child keeps the
  // directory from being empty, so a rename cannot replace it.
  fs::create_directories(store_path() + "/in-the-way");
  auto [ok, err] = call("create_fingerprint_template", {{"name", "lost"}});
  EXPECT_FALSE(ok);
  // rfind with position 0 tests for a prefix; the system's reason may follow it.
  EXPECT_EQ(err.get<std::string>().rfind("持久化失败：", 0), 0u) << err;
  // The store path is a directory now, so this list comes from memory, and the template that
  // failed to save must not be in it.
  auto list = call("get_fingerprint_templates").second;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "kept");
}

TEST(TemplateTime, CreationTimeIsUnixMilliseconds) {
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  std::string t = velmora::shell::creation_time_text();
  auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  // All three times are cut to whole milliseconds, so equal values are possible and the bounds are
  // inclusive.
  long long v = std::stoll(t);
  EXPECT_GE(v, before);
  EXPECT_LE(v, after);
}

}  // namespace
