/*
 * Maps a FingerprintTemplate to its JSON keys and reads whole JSON arrays into vectors of records.
 * Both public readers are thin wrappers over one template, which checks the shape of the list and
 * hands its objects to read_value. The two halves meet at `custom_args`: the declaration's own
 * reader calls custom_args_from_value, so a nested list obeys the same rule as a list on its own.
 */
#include "shell/models/fingerprint.hpp"

namespace velmora::shell {

namespace json {

const RecordDecl<FingerprintTemplate>& RecordTraits<FingerprintTemplate>::decl() {
  using F = FingerprintTemplate;
  // Built by the lambda on the first call and kept for the life of the program, so the returned
  // reference stays valid.
  static const RecordDecl<F> d = [] {
    auto custom = field<&F::custom_args>("custom_args", Rule::Default);
    // Only objects are custom arguments, as everywhere in the stored form.
    custom.from_value = [](const nlohmann::json& v, F& rec, ValueError& e) {
      // The list's message, with its element index, passes up through `e`; rec is assigned only
      // after the whole list was read.
      auto list = custom_args_from_value(v);
      if (!list) {
        e.message = std::move(list.error());
        return false;
      }
      rec.custom_args = std::move(*list);
      return true;
    };
    return RecordDecl<F>{
        "FingerprintTemplate",
        {field<&F::id>("id"), field<&F::name>("name"), field<&F::fingerprint>("fingerprint", Rule::Optional),
         field<&F::platform>("platform", Rule::Default), field<&F::brand>("brand", Rule::Default),
         field<&F::lang>("lang", Rule::Default), field<&F::accept_lang>("accept_lang", Rule::Default),
         field<&F::timezone>("timezone", Rule::Default), field<&F::platform_version>("platform_version", Rule::Default),
         field<&F::brand_version>("brand_version", Rule::Default),
         field<&F::hardware_concurrency>("hardware_concurrency", Rule::Optional),
         field<&F::gpu_vendor>("gpu_vendor", Rule::Default), field<&F::gpu_renderer>("gpu_renderer", Rule::Default),
         field<&F::disable_non_proxied_udp>("disable_non_proxied_udp", Rule::Default), custom,
         field<&F::created_at>("created_at")}};
  }();
  return d;
}

}  // namespace json

namespace {

// The list rule shared by both readers: objects only, all or nothing.
template <class T>
expected<std::vector<T>, std::string> objects_from_value(const nlohmann::json& v) {
  // Null is refused here as well, while an empty array gives an empty vector.
  if (!v.is_array()) return unexpected(fmt::format("invalid type: {}, expected a sequence", json::describe_value(v)));
  std::vector<T> out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    const auto& el = v[i];
    // Checked before read_value so the message names place and kind: 5 as the second custom
    // argument gives "[1]: invalid type: integer `5`, expected CustomArg".
    if (!el.is_object())
      return unexpected(fmt::format("[{}]: invalid type: {}, expected {}", i, json::describe_value(el),
                                    json::RecordTraits<T>::decl().struct_name()));
    auto rec = json::read_value<T>(el);
    if (!rec) return unexpected(fmt::format("[{}]: {}", i, rec.error()));
    out.push_back(std::move(*rec));
  }
  return out;
}

}  // namespace

expected<std::vector<CustomArg>, std::string> custom_args_from_value(const nlohmann::json& v) {
  return objects_from_value<CustomArg>(v);
}

expected<std::vector<FingerprintTemplate>, std::string> fingerprint_templates_from_value(const nlohmann::json& v) {
  return objects_from_value<FingerprintTemplate>(v);
}

}  // namespace velmora::shell
