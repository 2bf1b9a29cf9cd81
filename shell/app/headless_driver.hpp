#pragma once
// `velmora --headless`: the shell on the headless backend, driven over
// standard input and output with one JSON object per line.
//   in:  {"id":N,"cmd":"name","args":{...}}  or  {"id":N,"cmd":"name","raw":"<base64>"}
//   out: {"id":N,"ok":true,"value":...} or {"id":N,"ok":false,"error":...},
//        once per invocation, and {"event":"name","payload":...} per event.
//   out: {"event":"message-box","payload":{"title":...,"text":...}} for each
//        message box, which is dismissed at once (its only button pressed).
// A line that is not a valid invocation is answered with the `id` it
// carries, when the line can be read that far, else with null. A line
// longer than 64 MiB is dropped (logged) and reading resumes after it.
// End of input is the page closing: once the answers still due are given
// (or after a grace period), the shell exits as on the tray's quit. SIGINT,
// SIGTERM and SIGHUP end it the same way.
// Start-up is the desktop's: the set-up hook starts the services.
#include <cstddef>
#include <functional>

#include "shell/app/services.hpp"
#include "shell/platform/headless.hpp"

namespace velmora::shell {

inline constexpr std::size_t kMaxHeadlessLine = std::size_t{64} << 20;

// `attach` runs with the application before the shell starts (the program
// hands it the single-instance lock there).
int run_headless(int in_fd, int out_fd, ShellServices services,
                 std::function<void(platform::HeadlessApp&)> attach = {});

// The top-level `id` of an input line as far as it can be read (null when
// it cannot): the first one, when it is a JSON scalar.
nlohmann::json lenient_line_id(std::string_view line);

}  // namespace velmora::shell
