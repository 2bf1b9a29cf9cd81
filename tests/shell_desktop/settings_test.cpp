/*
 * Runs the shell's settings commands directly against a headless app, then checks the returned
 * JSON text, the settings file and the autostart entry on disk. Most cases prepare a file under a
 * temporary home, call an update or a read, and compare the result with what is left on disk. The
 * app keeps its opened store in memory, so a read can show values that were never saved, and a
 * case that needs a newly opened store builds another app. The last two tests stand apart: one
 * checks that the temporary home restores the environment, the other how the program path for the
 * autostart entry is chosen.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "shell/commands/settings.hpp"
#include "shell/platform/headless.hpp"
#include "support/temp_home.hpp"

namespace velmora::test {
namespace {

using shell::UpdateSettingsInput;

class SettingsTest : public ::testing::Test {
 protected:
  // Declared before app, so the temporary environment exists before the app is built and outlasts
  // it.
  TempHome home;
  shell::platform::HeadlessApp app;
  std::string path() const { return app.app_data_dir() + "/settings.json"; }
  std::string autostart_entry() const { return home.path() + "/.config/autostart/velmora.desktop"; }
  // A failed read is recorded without ending the test and yields "", so the caller's comparison
  // fails too.
  std::string get() {
    auto s = shell::get_settings(app);
    EXPECT_TRUE(s) << (s ? "" : s.error().message_text());
    return s ? *s : "";
  }
};

TEST_F(SettingsTest, DefaultsWithoutFileAndNoFileCreated) {
  // Compared as text, which also fixes the key order and the compact form.
  EXPECT_EQ(get(), R"({"theme":"system","autostart":false,"close_to_tray":true})");
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(SettingsTest, StoredValuesOfOtherTypesReadAsDefaults) {
  // The string "false" does not count as false: close_to_tray stays at its default, true.
  write_text(path(), R"({"theme":5,"autostart":"yes","close_to_tray":"false"})");
  EXPECT_EQ(get(), R"({"theme":"system","autostart":false,"close_to_tray":true})");
  EXPECT_TRUE(shell::close_to_tray(app));
}

// Reading does not apply the check that updating does: "blue" comes back here, yet an update with
// it is refused. The missing autostart key is filled with its default.
TEST_F(SettingsTest, StoredThemeIsReturnedUnchecked) {
  write_text(path(), R"({"theme":"blue","close_to_tray":false})");
  EXPECT_EQ(get(), R"({"theme":"blue","autostart":false,"close_to_tray":false})");
  EXPECT_FALSE(shell::close_to_tray(app));
}

TEST_F(SettingsTest, EmptyUpdateSavesTheFile) {
  auto r = shell::update_settings(app, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "null");
  // Defaults are filled in on reading and not written, so the saved object stays empty.
  EXPECT_EQ(nlohmann::json::parse(read_text(path())), nlohmann::json::object());
  EXPECT_FALSE(std::filesystem::exists(autostart_entry()));
}

TEST_F(SettingsTest, InvalidThemeIsRefusedBeforeAnythingChanges) {
  // The match is exact: case and a leading space count, and "" is a given value, not an absent
  // one. Autostart is also requested, so a theme check that came too late would leave an entry
  // behind.
  for (const char* theme : {"Dark", " dark", "", "blue"}) {
    SCOPED_TRACE(theme);
    UpdateSettingsInput in;
    in.theme = theme;
    in.autostart = true;
    auto r = shell::update_settings(app, in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message_text(), "参数无效: 主题值无效，必须为 light、dark 或 system");
    EXPECT_FALSE(std::filesystem::exists(path()));
    EXPECT_FALSE(std::filesystem::exists(autostart_entry()));
  }
}

TEST_F(SettingsTest, UpdateStoresGivenKeysAndAppliesAutostart) {
  UpdateSettingsInput in;
  in.theme = "dark";
  in.autostart = true;
  ASSERT_TRUE(shell::update_settings(app, in));
  EXPECT_TRUE(std::filesystem::exists(autostart_entry()));
  EXPECT_NE(read_text(autostart_entry()).find("[Desktop Entry]"), std::string::npos);
  // The line feeds on both sides make this match the whole Exec line, quotes included.
  EXPECT_NE(read_text(autostart_entry()).find("\nExec=\"" + shell::platform::started_program() + "\"\n"),
            std::string::npos);
  // An update merges: theme and autostart are absent here and keep the values stored by the first
  // call.
  UpdateSettingsInput only_close;
  only_close.close_to_tray = false;
  ASSERT_TRUE(shell::update_settings(app, only_close));
  EXPECT_EQ(get(), R"({"theme":"dark","autostart":true,"close_to_tray":false})");
  EXPECT_EQ(nlohmann::json::parse(read_text(path())),
            (nlohmann::json{{"theme", "dark"}, {"autostart", true}, {"close_to_tray", false}}));
  UpdateSettingsInput off;
  off.autostart = false;
  ASSERT_TRUE(shell::update_settings(app, off));
  EXPECT_FALSE(std::filesystem::exists(autostart_entry()));
}

// Shows the order inside an update: theme and autostart are put into the store, the autostart
// entry is tried, and close_to_tray comes after that. The failure therefore leaves "light" and
// true readable from memory, while close_to_tray still reads as its default, true, instead of the
// requested false.
TEST_F(SettingsTest, AutostartFailureKeepsThePutValuesButNotCloseToTray) {
  // A file where the autostart directory should be makes the entry fail.
  write_text(home.path() + "/.config/autostart", "blocked");
  UpdateSettingsInput in;
  in.theme = "light";
  in.autostart = true;
  in.close_to_tray = false;
  auto r = shell::update_settings(app, in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message_text(), "开机自启设置失败");
  EXPECT_EQ(get(), R"({"theme":"light","autostart":true,"close_to_tray":true})");
  EXPECT_FALSE(std::filesystem::exists(path()));  // no explicit save
}

TEST_F(SettingsTest, StoreThatCannotBeOpenedFailsBothCommandsAndHidesOnClose) {
  std::filesystem::create_directories(path());  // a directory where the file should be
  auto u = shell::update_settings(app, {});
  ASSERT_FALSE(u);
  EXPECT_FALSE(u.error().message_text().empty());
  EXPECT_FALSE(shell::get_settings(app));
  // This call returns a plain bool and cannot report the failure, so it falls back to true.
  EXPECT_TRUE(shell::close_to_tray(app));
}

TEST_F(SettingsTest, InputReaderRefusesWrongTypesAndTakesNullAsAbsent) {
  auto ok = shell::json::read_value<UpdateSettingsInput>(
      nlohmann::json::parse(R"({"theme":null,"close_to_tray":false,"other":1})"));
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->theme);
  EXPECT_FALSE(ok->autostart);
  // An empty optional does not equal false, so this also proves that the value was given.
  EXPECT_EQ(ok->close_to_tray, false);
  // Nothing is converted: 1 is no boolean and "true" in quotes is none either. The last input is
  // valid JSON but not an object.
  for (const char* bad : {R"({"theme":5})", R"({"autostart":"true"})", R"({"close_to_tray":1})", "5"})
    EXPECT_FALSE(shell::json::read_value<UpdateSettingsInput>(nlohmann::json::parse(bad))) << bad;
}

}  // namespace
}  // namespace velmora::test

namespace velmora::test {
namespace {

// A damaged file is moved aside (kept for the user) and the defaults apply;
// the next update writes a fresh file.
TEST_F(SettingsTest, ADamagedFileIsMovedAsideAndTheDefaultsApply) {
  // Three kinds of damage: JSON cut short, valid JSON that is not an object, and bytes that are
  // not UTF-8.
  for (const char* damaged : {"{\"theme\":", "[1,2]", "\xff\xfe"}) {
    SCOPED_TRACE(damaged);
    shell::platform::HeadlessApp fresh;  // stores are opened once per application
    write_text(path(), damaged);
    testing::internal::CaptureStderr();
    auto s = shell::get_settings(fresh);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(s) << s.error().message_text();
    EXPECT_EQ(*s, R"({"theme":"system","autostart":false,"close_to_tray":true})");
    EXPECT_NE(log.find("[settings]"), std::string::npos) << log;
    std::vector<std::string> aside;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(path()).parent_path()))
      if (e.path().filename().string().starts_with("settings.json.bad-")) aside.push_back(e.path().string());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_text(aside[0]), damaged);
    UpdateSettingsInput in;
    in.theme = "dark";
    ASSERT_TRUE(shell::update_settings(fresh, in));
    EXPECT_EQ(nlohmann::json::parse(read_text(path()))["theme"], "dark");
    // The next round expects exactly one file set aside, so this one must go first.
    std::filesystem::remove(aside[0]);
  }
}

// One variable is set beforehand and one is unset, so both kinds of restoring are covered: putting
// a value back and removing the variable again.
TEST(TempHomeTest, GivesBackEveryVariableItSet) {
  ::setenv("XDG_DATA_HOME", "/data-before", 1);
  ::unsetenv("XDG_CONFIG_HOME");
  // A std::string must not be built from a null pointer, so an unset variable is read as "".
  std::string runtime_before = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
  { TempHome home; }
  EXPECT_STREQ(std::getenv("XDG_DATA_HOME"), "/data-before");
  EXPECT_EQ(std::getenv("XDG_CONFIG_HOME"), nullptr);
  EXPECT_EQ(std::string(std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : ""), runtime_before);
  ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
// The autostart entry runs the program as the user started it: through the
// installed link when that is how it was started.
TEST(StartedProgram, TheLinkTheUserRanOrTheProgramFile) {
  TempHome home;
  const std::string root = home.path();
  const std::string self = root + "/lib/velmora/velmora";
  write_text(self, "#!/bin/sh\n");
  write_text(root + "/other/velmora", "#!/bin/sh\n");
  std::filesystem::create_directories(root + "/bin");
  std::filesystem::create_directories(root + "/empty");
  // A relative target is resolved from the link's own directory: bin/../lib/velmora/velmora is the
  // program file.
  std::filesystem::create_symlink("../lib/velmora/velmora", root + "/bin/velmora");
  for (const char* p : {"/lib/velmora/velmora", "/other/velmora"})
    std::filesystem::permissions(root + p, std::filesystem::perms::owner_all);
  struct Case {
    std::string argv0, path_env, cwd, want;
  };
  // The started path is wanted only where it leads to the program file itself. For example,
  // "./velmora" in /other names a different program, so the answer falls back to self, while
  // "bin/../bin/velmora" from root reaches the link and comes back as the absolute path without
  // the "..".
  const std::vector<Case> cases = {
      {"velmora", root + "/empty:" + root + "/bin", "/", root + "/bin/velmora"},
      {"velmora", root + "/other:" + root + "/bin", "/", self},  // PATH finds another program first
      {"velmora", ":/nonexistent", root + "/bin", root + "/bin/velmora"},  // an empty entry is the directory
      {"velmora", "", "/", self},
      {root + "/bin/velmora", "", "/", root + "/bin/velmora"},
      {"bin/../bin/velmora", "", root, root + "/bin/velmora"},
      {"./velmora", "", root + "/other", self},
      {"/nonexistent/velmora", "", "/", self},
      {"", root + "/bin", "/", self},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shell::platform::resolve_started_program(c.argv0, c.path_env, c.cwd, self), c.want)
        << c.argv0 << " PATH=" << c.path_env << " cwd=" << c.cwd;
}

}  // namespace velmora::test
