#include "shell/commands/commands.hpp"

namespace velmora::shell::commands {

std::vector<CommandEntry> publish_commands() {
  return {
      pending("open_publish_window", {"contentId", "contentType"}),
      pending("get_record_sync_attempts", {"rid", "limit"}),
      pending("get_record_metric_history", {"rid", "range", "bucket"}),
      pending("bind_record_identity", {"rid", "request"}),
      pending("retry_record_metrics", {"rid"}),
      pending("retry_record_identity", {"rid"}),
      pending("get_identity_candidates", {"rid"}),
      pending("delete_record", {"prid"}),
      pending("get_record_info", {"prid"}),
      pending("get_publish_records", {"status", "recordType", "size", "current"}),
      pending("cancel_publish", {"taskId"}),
      pending("start_publish", {"contentType", "contentId", "request"}),
  };
}

}  // namespace velmora::shell::commands
