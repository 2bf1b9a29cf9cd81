/*
 * Holds the configuration as nested plain structs whose member initialisers are the single source
 * of the defaults, with tables that tie the members to JSON keys. The provider sections are
 * defined before ImageHostingConfig, which holds them by value. Secrets are optional strings
 * beside plain `..._configured` flags, so a written configuration can tell that a secret exists
 * without carrying it; nothing here keeps flag and secret in step.
 */
#pragma once
// The image-hosting configuration with its four provider sections, and the
// result of an upload test. Every field has a default; the secrets and
// `clear_credentials` are left out of the written form when absent (null
// reads as absent). The secrets pass between the page and the backend as
// they are: never logged.
#include <optional>
#include <string>

#include "shell/models/json/record.hpp"

namespace velmora::shell {

inline std::string default_image_host_provider() { return "github"; }
// A loopback address: the default reaches a server on the same machine only.
inline std::string default_picgo_base_url() { return "http://127.0.0.1:36677"; }

struct GithubImageHostingConfig {
  std::string owner;
  std::string repo;
  std::string branch = "main";
  std::string path_prefix;
  std::string custom_domain;
  bool use_jsdelivr = false;
  // Absent and empty differ: an empty string is still written, an absent one leaves the key out.
  std::optional<std::string> token;
  bool token_configured = false;
};

struct S3ImageHostingConfig {
  std::string endpoint;
  std::string region;
  std::string bucket;
  std::string path_prefix;
  std::string custom_domain;
  bool force_path_style = false;
  std::optional<std::string> access_key_id;
  std::optional<std::string> secret_access_key;
  // Has no flag of its own, unlike the access key and the secret.
  std::optional<std::string> session_token;
  bool access_key_configured = false;
  bool secret_configured = false;
};

struct SmmsImageHostingConfig {
  std::optional<std::string> token;
  bool token_configured = false;
};

struct PicgoImageHostingConfig {
  std::string base_url = default_picgo_base_url();
};

// The four sections are present whichever provider is chosen, so switching the provider does not
// drop the settings of the others. `provider` is plain text, not tied to a section by its type.
struct ImageHostingConfig {
  bool enabled = false;
  std::string provider = default_image_host_provider();
  GithubImageHostingConfig github;
  S3ImageHostingConfig s3;
  SmmsImageHostingConfig smms;
  PicgoImageHostingConfig picgo;
  // Three states: true and false are both written, absent is not.
  std::optional<bool> clear_credentials;
};

// The empty braces run the member initialisers: disabled, provider "github", branch "main" and the
// PicGo base URL from above.
inline ImageHostingConfig default_image_hosting_config() { return {}; }
inline GithubImageHostingConfig default_github_hosting() { return {}; }

struct ImageHostingTestResult {
  std::string url;
};

namespace json {
// The quoted keys are the JSON form: a member can be renamed freely, but a changed key no longer
// matches data written before.
VELMORA_RECORD(GithubImageHostingConfig, dflt<&T::owner>("owner"), dflt<&T::repo>("repo"), dflt<&T::branch>("branch"),
               dflt<&T::path_prefix>("path_prefix"), dflt<&T::custom_domain>("custom_domain"),
               dflt<&T::use_jsdelivr>("use_jsdelivr"), dflt<&T::token>("token", Write::OmitWhenNone),
               dflt<&T::token_configured>("token_configured"))
VELMORA_RECORD(S3ImageHostingConfig, dflt<&T::endpoint>("endpoint"), dflt<&T::region>("region"),
               dflt<&T::bucket>("bucket"), dflt<&T::path_prefix>("path_prefix"),
               dflt<&T::custom_domain>("custom_domain"), dflt<&T::force_path_style>("force_path_style"),
               dflt<&T::access_key_id>("access_key_id", Write::OmitWhenNone),
               dflt<&T::secret_access_key>("secret_access_key", Write::OmitWhenNone),
               dflt<&T::session_token>("session_token", Write::OmitWhenNone),
               dflt<&T::access_key_configured>("access_key_configured"),
               dflt<&T::secret_configured>("secret_configured"))
VELMORA_RECORD(SmmsImageHostingConfig, dflt<&T::token>("token", Write::OmitWhenNone),
               dflt<&T::token_configured>("token_configured"))
VELMORA_RECORD(PicgoImageHostingConfig, dflt<&T::base_url>("base_url"))
VELMORA_RECORD(ImageHostingConfig, dflt<&T::enabled>("enabled"), dflt<&T::provider>("provider"),
               dflt<&T::github>("github"), dflt<&T::s3>("s3"), dflt<&T::smms>("smms"), dflt<&T::picgo>("picgo"),
               dflt<&T::clear_credentials>("clear_credentials", Write::OmitWhenNone))
VELMORA_RECORD(ImageHostingTestResult, field<&T::url>("url"))
}  // namespace json

}  // namespace velmora::shell
