#pragma once
// `velmora --headless`: the shell on the headless backend, driven over
// standard input and output with one JSON object per line.
//   in:  {"id":N,"cmd":"name","args":{...}}  or  {"id":N,"cmd":"name","raw":"<base64>"}
//   out: {"id":N,"ok":true,"value":...} or {"id":N,"ok":false,"error":...},
//        once per invocation, and {"event":"name","payload":...} per event.
// End of input is the page closing: once the answers still due are given
// (or after a grace period), the shell exits as on the tray's quit.
// Start-up is the desktop's: the set-up hook starts the services.
#include "shell/lib/services.hpp"

namespace velmora::shell {

int run_headless(int in_fd, int out_fd, ShellServices services);

}  // namespace velmora::shell
