/*
 * Describes the fixed-size save-article window and hands it to open_or_focus_window, which blocks
 * the calling thread until the event loop has acted.
 */
#include "shell/lib/save_window.hpp"

#include "shell/lib/windows.hpp"
#include "velmora/common/diag.hpp"

namespace velmora::shell {

void open_save_article_window(platform::App& app) {
  ContentWindow w{"save-article", "save-article", "保存文章", 680, 720, {}, {}, "打开保存文章窗口失败: "};
  w.resizable = false;
  if (auto r = open_or_focus_window(app, w); !r) diag("{}", r.error().text());
}

}  // namespace velmora::shell
