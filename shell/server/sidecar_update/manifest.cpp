/*
 * Fetches small documents from the release server and turns a service's manifest into a build for
 * this platform. The fetch gathers the body in memory under a size limit and sorts failures into
 * those before the response and those while reading it. The manifest is then parsed and its name
 * checked before a caller sees it. The version rules at the end decide whether to offer an update,
 * whether the new process has reported in, and whether this shell is recent enough.
 */
#include "shell/server/sidecar_update/manifest.hpp"

#include <fmt/format.h>

#include "shell/lib/outside_addresses.hpp"
#include "shell/server/sidecar_update/download.hpp"
#include "shell/server/sidecars.hpp"
#include "shell/version.hpp"
#include "velmora/common/http_client.hpp"
#include "velmora/common/http_status.hpp"
#include "velmora/common/utf8.hpp"

namespace velmora::shell {

namespace {
std::string_view trim_ascii_ws(std::string_view s) { return trim_unicode_space(s); }
}  // namespace

AppResult<std::string> fetch_release_document(const std::string& url, std::string_view prefix,
                                              std::string_view read_prefix, const ReleaseFetchLimits& limits) {
  long status = 0;
  bool head_seen = false;
  std::string body;
  HttpRequest req = release_request(url, limits.connect_timeout);
  req.timeout = limits.timeout;
  req.cancel = limits.cancel;
  req.on_head = [&](const HttpResponse& head) {
    head_seen = true;
    status = head.status;
    return true;
  };
  // Tells an abort for size from a transport failure, since both come back as a failed request.
  bool too_large = false;
  req.on_body = [&](std::string_view chunk) {
    if (status < 200 || status > 299) return false;  // the body of a failure is not read
    // Tested before appending, so body stays within max_body. At the default of 4194304 bytes,
    // 4194000 held plus a chunk of 305 makes 4194305 and aborts.
    if (body.size() + chunk.size() > limits.max_body) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto res = http_request(req);
  // Must come before the look at res: on_body aborts the transfer for a non-2xx status, and that
  // would otherwise be reported as a read failure instead of the HTTP status.
  if (head_seen && (status < 200 || status > 299))
    return unexpected(AppError::message(fmt::format("{}HTTP {}", prefix, http_status_text(status))));
  if (!res) {
    if (too_large) return unexpected(AppError::message(fmt::format("{}response body too large", read_prefix)));
    if (!head_seen) return unexpected(AppError::message(fmt::format("{}{}", prefix, res.error().message)));
    return unexpected(AppError::message(fmt::format("{}{}", read_prefix, res.error().message)));
  }
  // Covers a response whose head was not handed to on_head, where status is still 0 and the check
  // above was skipped.
  if (res->status < 200 || res->status > 299)
    return unexpected(AppError::message(fmt::format("{}HTTP {}", prefix, http_status_text(res->status))));
  return body;
}

std::string sidecar_manifest_url(platform::App& app, int component) {
  return fmt::format("{}/backend/latest/{}.manifest.json", outside_addresses(app).release_origin,
                     sidecar_name(component));
}

AppResult<SidecarManifest> fetch_sidecar_manifest(platform::App& app, int component,
                                                  std::optional<CancellationToken> cancel) {
  ReleaseFetchLimits limits;
  limits.cancel = std::move(cancel);
  auto body = fetch_release_document(sidecar_manifest_url(app, component), "拉取后端清单失败: ", "解析后端清单失败: ",
                                     limits);
  if (!body) return unexpected(body.error());
  auto manifest = json::read_text<SidecarManifest>(*body);
  if (!manifest) return unexpected(AppError::message("解析后端清单失败: " + manifest.error()));
  std::string_view want = sidecar_name(component);
  // Keeps a manifest that belongs to another component from being installed over this one.
  if (manifest->name != want)
    return unexpected(AppError::message(fmt::format("后端清单名称不匹配：期望 {}，实际 {}", want, manifest->name)));
  return std::move(*manifest);
}

AppResult<TargetEntry> manifest_target_for_platform(const SidecarManifest& manifest) {
  auto it = manifest.targets.find(std::string(kTargetTriple));
  if (it == manifest.targets.end())
    return unexpected(AppError::message(fmt::format("后端清单缺少当前平台（{}）的构建", kTargetTriple)));
  return it->second;
}

// When both parse, only a strictly greater version counts: 1.10.0 beats 1.9.3, while an equal or
// older one does not. If either fails to parse there is no order, so a differing text counts as
// newer.
bool version_check(std::string_view latest, const std::optional<std::string>& current) {
  if (!current) return true;
  auto l = trim_version_prefix(latest);
  auto c = trim_version_prefix(*current);
  if (l && c) return *l > *c;
  return trim_ascii_ws(latest) != trim_ascii_ws(*current);
}

// Compares field by field, build part included, so 1.2.0+a and 1.2.0+b are different versions
// here. Unparsable input falls back to the trimmed text.
bool version_cmp(std::string_view a, std::string_view b) {
  auto x = trim_version_prefix(a);
  auto y = trim_version_prefix(b);
  if (x && y)
    return x->major == y->major && x->minor == y->minor && x->patch == y->patch && x->pre == y->pre &&
           x->build == y->build;
  return trim_ascii_ws(a) == trim_ascii_ws(b);
}

// The minimum is inclusive: 1.4.0 is met by 1.4.0 but not by 1.3.9. If the shell's own version
// cannot be parsed, a readable minimum is not met.
bool app_meets_min_version(const std::optional<std::string>& minimum) {
  if (!minimum) return true;
  auto m = trim_version_prefix(*minimum);
  if (!m) return true;
  auto own = SemVer::parse(kShellVersion);
  return own && *own >= *m;
}

}  // namespace velmora::shell
