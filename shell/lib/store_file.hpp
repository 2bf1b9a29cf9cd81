#pragma once
// Store files (notifications, settings, fingerprint templates) that cannot be
// read are never overwritten: they are moved aside first. A list kept under
// the key `list` of such a file is changed in load-change-save cycles under
// one process-wide lock, so that overlapping commands lose no change.
#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/models/app_error.hpp"
#include "shell/platform/platform.hpp"
#include "velmora/common/expected.hpp"

namespace velmora::shell {

// Renames `path` to "<path>.bad-<unix ms>" and writes a line tagged `tag`
// ("[notifications]") on standard error saying why. Returns the new name,
// or "" when the file could not be moved (that is logged too).
std::string move_store_aside(const std::string& path, std::string_view tag, std::string_view why);

// Opens the store file `name`. A file that reads but does not parse is moved
// aside and the store opens empty; a file that cannot be read at all stays
// an open failure.
expected<std::shared_ptr<platform::Store>, std::string> open_store_moving_aside(platform::App& app,
                                                                                const std::string& name,
                                                                                std::string_view tag);

template <class T>
class ListStore {
 public:
  using Reader = std::function<expected<std::vector<T>, std::string>(const nlohmann::json&)>;
  using Writer = std::function<nlohmann::json(const T&)>;
  struct Texts {
    std::string_view file;          // "notifications.json"
    std::string_view tag;           // "[notifications]"
    std::string_view open_failure;  // "打开通知存储失败：" (the cause follows)
  };

  ListStore(Texts texts, Reader read, Writer write) : texts_(texts), read_(std::move(read)), write_(std::move(write)) {}

  AppResult<std::vector<T>> load(platform::App& app) {
    std::lock_guard lock(mu_);
    return load_locked(app);
  }
  AppResult<void> save(platform::App& app, const std::vector<T>& list) {
    std::lock_guard lock(mu_);
    return save_locked(app, list);
  }
  // One cycle: `change` gets the loaded list and returns whether to save
  // (false: nothing is written), or an error that ends the cycle.
  template <class F>
  AppResult<void> change(platform::App& app, F&& change) {
    std::lock_guard lock(mu_);
    auto list = load_locked(app);
    if (!list) return unexpected(list.error());
    AppResult<bool> keep = change(*list);
    if (!keep) return unexpected(keep.error());
    if (!*keep) return {};
    return save_locked(app, *list);
  }

 private:
  AppResult<std::shared_ptr<platform::Store>> open(platform::App& app) {
    auto s = open_store_moving_aside(app, std::string(texts_.file), texts_.tag);
    if (!s) return unexpected(AppError::message(std::string(texts_.open_failure) + s.error()));
    return *s;
  }

  // An unreadable list counts as empty; its file is kept aside before any
  // save can replace it.
  AppResult<std::vector<T>> load_locked(platform::App& app) {
    auto store = open(app);
    if (!store) return unexpected(store.error());
    auto v = (*store)->get("list");
    if (!v) return std::vector<T>{};
    auto list = read_(*v);
    if (list) return std::move(*list);
    std::error_code ec;
    if (std::filesystem::exists((*store)->path(), ec)) move_store_aside((*store)->path(), texts_.tag, list.error());
    (*store)->erase("list");
    return std::vector<T>{};
  }

  // A failed write puts the previous value back, so that no later load in
  // this run shows a change that never reached the file.
  AppResult<void> save_locked(platform::App& app, const std::vector<T>& list) {
    auto store = open(app);
    if (!store) return unexpected(store.error());
    nlohmann::json arr = nlohmann::json::array();
    try {
      for (const auto& item : list) arr.push_back(write_(item));
    } catch (const std::exception& e) {
      return unexpected(AppError::message(fmt::format("序列化失败：{}", e.what())));
    }
    auto previous = (*store)->get("list");
    (*store)->set("list", std::move(arr));
    if (auto saved = (*store)->save(); !saved) {
      if (previous) (*store)->set("list", std::move(*previous));
      else (*store)->erase("list");
      return unexpected(AppError::message(fmt::format("持久化失败：{}", saved.error())));
    }
    return {};
  }

  Texts texts_;
  Reader read_;
  Writer write_;
  std::mutex mu_;
};

}  // namespace velmora::shell
