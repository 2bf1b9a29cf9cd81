/*
 * Exercises the notification store and its commands through a headless app under a temporary home.
 * A test seeds notifications.json where it needs old records, calls the shell functions, and then
 * checks the returned list, the file itself or the events a subscriber received. Seeding has to
 * come before the first store call on an app, because that call opens the file. The trimming to a
 * hundred records is also tested directly on a list in memory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "shell/commands/notification.hpp"
#include "shell/lib/notifications.hpp"
#include "shell/platform/headless.hpp"
#include "support/temp_home.hpp"

namespace velmora::test {
namespace {

using shell::NotifKind;
using shell::Notification;

class NotificationsTest : public ::testing::Test {
 protected:
  // Declared before the app, so the temporary home exists when the app is built and outlasts it.
  TempHome home;
  shell::platform::HeadlessApp app;

  std::string path() const { return app.app_data_dir() + "/notifications.json"; }
  // Finds files by the prefix they get when moved aside; a data directory that does not exist yet
  // gives an empty list.
  std::vector<std::string> bad_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(app.app_data_dir(), ec))
      if (e.path().filename().string().starts_with("notifications.json.bad-")) out.push_back(e.path().string());
    return out;
  }
  // The smallest record that loads: body, event_type and data are left out.
  static nlohmann::json record(const std::string& id, std::int64_t ts, bool read = false) {
    return {{"id", id}, {"kind", "info"}, {"title", "t"}, {"timestamp", ts}, {"read", read}};
  }
  void store_list(const nlohmann::json& list) { write_text(path(), nlohmann::json{{"list", list}}.dump()); }
  // A failed load is reported as a test failure and then yields an empty list, so check the size
  // before indexing.
  std::vector<Notification> list() {
    auto l = shell::load_notifications(app);
    EXPECT_TRUE(l) << (l ? "" : l.error().message_text());
    return l ? *l : std::vector<Notification>{};
  }
};

// Reading leaves the disk alone, whereas a change writes the file even when there was nothing to
// mark.
TEST_F(NotificationsTest, NoFileGivesEmptyListAndOnlyAChangeCreatesIt) {
  auto got = shell::get_notifications(app);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "[]");
  EXPECT_FALSE(std::filesystem::exists(path()));
  ASSERT_TRUE(shell::mark_all_read(app));
  EXPECT_EQ(nlohmann::json::parse(read_text(path())), (nlohmann::json{{"list", nlohmann::json::array()}}));
}

TEST_F(NotificationsTest, PushStoresAndAnnouncesTheRecordInItsWrittenForm) {
  std::vector<std::string> events;
  app.subscribe([&](std::string_view name, const std::string& payload) {
    if (name == "notification:new") events.push_back(payload);
  });
  ASSERT_TRUE(shell::push_notification(app, NotifKind::Warning, "账号已退出"));
  ASSERT_TRUE(shell::push_notification(app, NotifKind::Success, "同步完成", "body", "sync", "{\"a\":1}"));
  auto l = list();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].id.size(), 36u);
  EXPECT_NE(l[0].id, l[1].id);
  EXPECT_FALSE(l[0].read);
  // The bound also settles the unit: the present time counted in seconds would be near 1.7 billion
  // and fail, in milliseconds it passes.
  EXPECT_GT(l[0].timestamp, 1600000000000);
  ASSERT_EQ(events.size(), 2u);
  // The ordered type keeps the keys as they were written; plain json would sort them and hide the
  // order being checked.
  auto first = nlohmann::ordered_json::parse(events[0]);
  std::vector<std::string> keys;
  for (auto& [k, v] : first.items()) keys.push_back(k);
  // body is always written, event_type and data only when present.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "title", "body", "timestamp", "read"}));
  EXPECT_TRUE(first["body"].is_null());
  EXPECT_EQ(first["kind"], "warning");
  EXPECT_EQ(events[1], shell::serialize_notification(l[1]));
  // The data stays a string with its quotes escaped; it is not unfolded into a JSON object.
  EXPECT_NE(events[1].find(R"("event_type":"sync","data":"{\"a\":1}")"), std::string::npos);
}

// A push of any size stores a bounded record: each text past its limit is
// cut on a code point and marked, shorter ones are kept as they are.
TEST_F(NotificationsTest, LongTextsAreCutAndMarkedBeforeTheyAreStored) {
  using shell::kCutMark;
  using shell::kMaxNotificationText;
  using shell::kMaxNotificationTitle;
  const std::string huge(12u << 20, 'x');
  struct Case {
    std::string text;
    std::size_t limit;
    std::string kept;
  };
  // The limit applies to the text without the mark. A title of exactly the limit is kept whole;
  // one character more is cut back to the limit and gets the mark, so the stored text is longer
  // than the limit.
  const std::vector<Case> cases = {
      {"short", kMaxNotificationTitle, "short"},
      {std::string(kMaxNotificationTitle, 'a'), kMaxNotificationTitle, std::string(kMaxNotificationTitle, 'a')},
      {std::string(kMaxNotificationTitle + 1, 'a'), kMaxNotificationTitle,
       std::string(kMaxNotificationTitle, 'a') + std::string(kCutMark)},
      {huge, kMaxNotificationText, std::string(kMaxNotificationText, 'x') + std::string(kCutMark)},
  };
  // One character over the limit, each taking three bytes in UTF-8. Keeping exactly the limit's
  // number of them shows that code points are counted, not bytes.
  std::string chinese;
  for (std::size_t i = 0; i <= kMaxNotificationText; ++i) chinese += "通";
  std::string chinese_kept;
  for (std::size_t i = 0; i < kMaxNotificationText; ++i) chinese_kept += "通";
  chinese_kept += kCutMark;

  std::vector<std::string> events;
  app.subscribe([&](std::string_view name, const std::string& payload) {
    if (name == "notification:new") events.push_back(payload);
  });
  for (const auto& c : cases) {
    // The limit picks the fields to test: title and event_type share one, body and data the other.
    // The two constants must differ for the second branch to be reached.
    if (c.limit == kMaxNotificationTitle) {
      ASSERT_TRUE(shell::push_notification(app, NotifKind::Info, c.text, std::nullopt, c.text));
      auto stored = list().back();
      EXPECT_EQ(stored.title, c.kept);
      EXPECT_EQ(stored.event_type, c.kept);
    } else {
      ASSERT_TRUE(shell::push_notification(app, NotifKind::Info, "t", c.text, "e", c.text));
      auto stored = list().back();
      EXPECT_EQ(stored.body, c.kept);
      EXPECT_EQ(stored.data, c.kept);
    }
  }
  ASSERT_TRUE(shell::push_notification(app, NotifKind::Info, "t", chinese, "e", chinese));
  EXPECT_EQ(list().back().body, chinese_kept);
  EXPECT_EQ(list().back().data, chinese_kept);
  // What is announced is what is stored; the file stays small.
  ASSERT_EQ(events.size(), cases.size() + 1);
  EXPECT_EQ(events.back(), shell::serialize_notification(list().back()));
  EXPECT_LT(std::filesystem::file_size(path()), std::size_t{1} << 20);
}

TEST_F(NotificationsTest, CommandsMarkAndClear) {
  store_list(nlohmann::json::array({record("a", 1), record("b", 2), record("a", 3), record("c", 4, true)}));
  ASSERT_TRUE(shell::mark_notification_read(app, "a"));
  auto l = list();
  EXPECT_TRUE(l[0].read);
  EXPECT_FALSE(l[2].read);  // only the first with that id
  // An id that matches nothing is a success and changes no record.
  ASSERT_TRUE(shell::mark_notification_read(app, "nobody"));
  EXPECT_EQ(list().size(), 4u);
  // Read by now are the first "a" and "c", so "b" and the second "a" remain in their stored order.
  ASSERT_TRUE(shell::clear_read_notifications(app));
  l = list();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].id, "b");
  EXPECT_EQ(l[1].id, "a");
  ASSERT_TRUE(shell::mark_all_read(app));
  for (const auto& n : list()) EXPECT_TRUE(n.read);
  ASSERT_TRUE(shell::clear_all_notifications(app));
  EXPECT_TRUE(list().empty());
}

// Rewriting a sparse record adds a null body but leaves the other two optional fields out.
TEST_F(NotificationsTest, StoredRecordWithoutOptionalsIsWrittenBackWithBodyNull) {
  store_list(nlohmann::json::array({record("a", 1)}));
  ASSERT_TRUE(shell::mark_all_read(app));
  auto stored = nlohmann::json::parse(read_text(path()))["list"][0];
  EXPECT_TRUE(stored.contains("body"));
  EXPECT_TRUE(stored["body"].is_null());
  EXPECT_FALSE(stored.contains("event_type"));
  EXPECT_FALSE(stored.contains("data"));
}

TEST_F(NotificationsTest, CapKeepsTheHundredLatestAndCutsEarlierEqualsFirst) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> stored;
    std::int64_t pushed;
    std::vector<std::string> removed;  // ids gone afterwards
  };
  // Builds timestamps, not ids: ids(100, 10) gives 10 to 109. A record's id is its index in this
  // list.
  auto ids = [](std::size_t n, std::int64_t base) {
    std::vector<std::int64_t> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(base + static_cast<std::int64_t>(i));
    return v;
  };
  // The list becomes 5, 5, 12, 13 up to 109. With the push there are 101 records, so one of the
  // two fives has to go, and it is the one stored first.
  std::vector<std::int64_t> ties = ids(100, 10);
  ties[0] = 5;
  ties[1] = 5;  // two records at the cut with the same timestamp
  // In the last case the pushed timestamp 0 is the lowest of the 101, so the new record is itself
  // the one dropped.
  for (const Case& c : {Case{"full list", ids(100, 10), 1000, {"0"}}, Case{"ties", ties, 1000, {"0"}},
                        Case{"clock before epoch", ids(100, 10), 0, {"new"}}}) {
    SCOPED_TRACE(c.name);
    std::vector<Notification> list;
    for (std::size_t i = 0; i < c.stored.size(); ++i) {
      Notification n;
      n.id = std::to_string(i);
      n.timestamp = c.stored[i];
      list.push_back(n);
    }
    Notification n;
    n.id = "new";
    n.timestamp = c.pushed;
    shell::append_capped(list, n);
    ASSERT_EQ(list.size(), 100u);
    for (const auto& gone : c.removed)
      EXPECT_TRUE(std::none_of(list.begin(), list.end(), [&](const Notification& x) { return x.id == gone; }));
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end(),
                               [](const Notification& a, const Notification& b) { return a.timestamp < b.timestamp; }));
  }
}

// r0 has timestamp 1000 and r149 has 851. With the push there are 151 records, so the 51 oldest,
// r99 to r149, go. The new one carries the current time and therefore sorts last.
TEST_F(NotificationsTest, PushOntoHundredFiftyKeepsTheLatestHundredAscending) {
  nlohmann::json stored = nlohmann::json::array();
  for (int i = 0; i < 150; ++i) stored.push_back(record("r" + std::to_string(i), 1000 - i));  // newest first
  store_list(stored);
  ASSERT_TRUE(shell::push_notification(app, NotifKind::Info, "new"));
  auto l = list();
  ASSERT_EQ(l.size(), 100u);
  EXPECT_EQ(l.front().id, "r98");  // timestamps 902..1000 remain, ascending
  EXPECT_EQ(l[98].id, "r0");
  EXPECT_EQ(l.back().title, "new");
}

// One record that does not fit is enough to make the whole file unreadable. The reader then sees
// an empty list, and the old content survives byte for byte under another name.
TEST_F(NotificationsTest, UnreadableStoreIsMovedAsideNeverOverwritten) {
  struct Case {
    const char* name;
    std::string file;
  };
  for (const Case& c : {Case{"list is an object", R"({"list":{}})"}, Case{"list is a text", R"({"list":"x"})"},
                        Case{"list is null", R"({"list":null})"},
                        Case{"unknown kind", R"({"list":[{"id":"a","kind":"fatal","title":"t","timestamp":1,"read":false}]})"},
                        Case{"no timestamp", R"({"list":[{"id":"a","kind":"info","title":"t","read":false}]})"},
                        Case{"array form", R"({"list":[["a","info","t",null,null,null,1,false]]})"},
                        Case{"not JSON", "{\"list\": [trunc"}}) {
    SCOPED_TRACE(c.name);
    shell::platform::HeadlessApp fresh;  // a new process opens the file anew
    // Clears the file moved aside in the previous round, since exactly one is expected below. The
    // fixture's path() still fits, as both apps share the home.
    std::filesystem::remove_all(fresh.app_data_dir());
    write_text(path(), c.file);
    auto got = shell::get_notifications(fresh);
    ASSERT_TRUE(got) << got.error().message_text();
    EXPECT_EQ(*got, "[]");
    ASSERT_TRUE(shell::push_notification(fresh, NotifKind::Info, "after"));
    auto bad = bad_files();
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(read_text(bad[0]), c.file);
    auto l = shell::load_notifications(fresh);
    ASSERT_TRUE(l);
    ASSERT_EQ(l->size(), 1u);
    EXPECT_EQ((*l)[0].title, "after");
  }
}

// Failing to open is treated differently from bad content: the caller gets an error, and nothing
// is moved aside.
TEST_F(NotificationsTest, StoreThatCannotBeOpenedFailsWithItsText) {
  std::filesystem::create_directories(path());  // a directory where the file should be
  auto got = shell::get_notifications(app);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message_text().starts_with("打开通知存储失败：")) << got.error().message_text();
  EXPECT_TRUE(bad_files().empty());
}

// Eight threads with ten pushes each make 80 records, which stays below the cap of 100; with more,
// trimming would look like lost pushes. Marking in between rewrites the list, so a change based on
// an outdated copy would show as a missing record.
TEST_F(NotificationsTest, OverlappingChangesAreAllKept) {
  constexpr int kThreads = 8, kEach = 10;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(shell::push_notification(app, NotifKind::Info, "n"));
        ASSERT_TRUE(shell::mark_all_read(app));
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(list().size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace velmora::test
