#pragma once
// The save-article window, opened when the backend hands over an article.
#include "shell/platform/platform.hpp"

namespace velmora::shell {

// Brings an open "save-article" window forward, or builds it; a failure is
// only logged.
void open_save_article_window(platform::App& app);

}  // namespace velmora::shell
