#pragma once
// The browser fingerprint templates under the key `list` of the store file
// fingerprint-templates.json, changed in load-change-save cycles under one
// process-wide lock.
#include <string>
#include <vector>

#include "shell/lib/store_file.hpp"
#include "shell/models/fingerprint.hpp"

namespace velmora::shell {

inline constexpr std::string_view kFingerprintStore = "fingerprint-templates.json";

ListStore<FingerprintTemplate>& fingerprint_templates();

inline AppResult<std::vector<FingerprintTemplate>> load_fingerprint_templates(platform::App& app) {
  return fingerprint_templates().load(app);
}
inline AppResult<void> save_fingerprint_templates(platform::App& app, const std::vector<FingerprintTemplate>& list) {
  return fingerprint_templates().save(app, list);
}

// Unix time in milliseconds as decimal text: whole seconds followed by the
// milliseconds as three digits; "0000" before 1970.
std::string creation_time_text();

}  // namespace velmora::shell
