/*
 * Declares the bodies as plain structs and pairs their members with JSON keys in record
 * declarations that reading and writing share. The key-bearing bodies get a Codec built on
 * QuietRecordCodec, whose from_value strips quoted text from a failure after the ordinary record
 * reading. RawJson has its own Codec, which holds a value as text instead of fields. A new member
 * needs both a struct line and an entry in the record declaration.
 */
#pragma once
// The argument records of the knowledge-base commands, written out again as
// request bodies, and the raw JSON value that passes the service's `data`
// through unchanged.
#include <cstdint>
#include <optional>
#include <string>

#include "shell/models/json/record.hpp"

namespace velmora::shell {

struct KnowledgeBaseBody {
  std::string name;
  std::string description;
};

// chunk_size and chunk_overlap are left out of the body when not given.
struct ImportArticleBody {
  std::string title;
  std::string content;
  std::string content_type;
  std::optional<std::int32_t> chunk_size;
  std::optional<std::int32_t> chunk_overlap;
};

struct ImportURLBody {
  std::string url;
  std::string title;
  std::string content_type;
  // Plain integers starting at 0, so unlike in ImportArticleBody a size that was not given can't
  // be told from a 0, and the record declaration has no omit flag for them.
  std::int32_t chunk_size = 0;
  std::int32_t chunk_overlap = 0;
};

struct CreateFeedBody {
  std::string url;
  std::string title;
  std::string description;
  std::int32_t interval_minutes = 0;
  bool fetch_now = false;
  std::int32_t chunk_size = 0;
  std::int32_t chunk_overlap = 0;
};

struct FetchFeedBody {
  std::int32_t chunk_size = 0;
  std::int32_t chunk_overlap = 0;
};

// Carries provider keys: its reading failures never quote a text.
struct LLMConfigBody {
  std::string id;
  std::string provider;
  std::string api_key;
  std::string base_url;
  std::string model;
  std::string embed_provider;
  std::string embed_api_key;
  std::string embed_base_url;
  std::string embed_model;
  std::int32_t embed_dim = 0;
  std::string image_provider;
  std::string image_api_key;
  std::string image_base_url;
  std::string image_model;
  std::string proxy;
  std::int32_t max_context = 0;
};

// Carries a provider key: its reading failures never quote a text.
struct LLMModelsBody {
  std::string provider;
  std::string api_key;
  std::string base_url;
  std::string proxy;
};

// Absent and null both mean not given; the array form has exactly six values.
struct GenerationsQuery {
  // The record declaration lists these six in the same order; adding or moving one there changes
  // what the array form must hold.
  std::optional<std::string> knowledge_base_id;
  std::optional<std::string> type;
  std::optional<std::string> status;
  std::optional<std::string> since;
  std::optional<std::uint32_t> current;
  std::optional<std::uint32_t> size;
};

// One well-formed JSON value kept as its text.
struct RawJson {
  // Starts as a valid value, so a RawJson that was never read still writes well-formed JSON.
  std::string text = "null";
};

namespace json {

// Replaces a quoted text in a reading failure ("string \"sk-...\"") by the
// word alone.
std::string without_quoted_text(std::string message);

template <class R>
struct QuietRecordCodec {
  static bool read(TextReader& r, R& out) { return read_record(r, out); }
  static bool from_value(const nlohmann::json& v, R& out, ValueError& e) {
    if (record_from_value(v, out, e)) return true;
    // Runs on failure only: 'string "abc", expected i32' becomes 'string, expected i32', so the
    // kind of mismatch stays readable while the value is gone.
    e.message = without_quoted_text(std::move(e.message));
    return false;
  }
  static void write(Writer& w, const R& v) { write_record(w, v); }
};

// The strings are the JSON keys, so renaming a member leaves the JSON alone while editing a string
// changes it. Keys without Rule::Default, such as name here, are read under a stricter rule than
// those with it.
VELMORA_RECORD(KnowledgeBaseBody, field<&T::name>("name"), field<&T::description>("description", Rule::Default))
VELMORA_RECORD(ImportArticleBody, field<&T::title>("title"), field<&T::content>("content"),
               field<&T::content_type>("content_type"),
               field<&T::chunk_size>("chunk_size", Rule::Default, Write::OmitWhenNone),
               field<&T::chunk_overlap>("chunk_overlap", Rule::Default, Write::OmitWhenNone))
VELMORA_RECORD(ImportURLBody, field<&T::url>("url"), field<&T::title>("title", Rule::Default),
               field<&T::content_type>("content_type", Rule::Default),
               field<&T::chunk_size>("chunk_size", Rule::Default),
               field<&T::chunk_overlap>("chunk_overlap", Rule::Default))
VELMORA_RECORD(CreateFeedBody, field<&T::url>("url"), field<&T::title>("title", Rule::Default),
               field<&T::description>("description", Rule::Default),
               field<&T::interval_minutes>("interval_minutes", Rule::Default),
               field<&T::fetch_now>("fetch_now", Rule::Default), field<&T::chunk_size>("chunk_size", Rule::Default),
               field<&T::chunk_overlap>("chunk_overlap", Rule::Default))
VELMORA_RECORD(FetchFeedBody, field<&T::chunk_size>("chunk_size", Rule::Default),
               field<&T::chunk_overlap>("chunk_overlap", Rule::Default))
VELMORA_RECORD(LLMConfigBody, field<&T::id>("id", Rule::Default), field<&T::provider>("provider", Rule::Default),
               field<&T::api_key>("api_key", Rule::Default), field<&T::base_url>("base_url", Rule::Default),
               field<&T::model>("model", Rule::Default), field<&T::embed_provider>("embed_provider", Rule::Default),
               field<&T::embed_api_key>("embed_api_key", Rule::Default),
               field<&T::embed_base_url>("embed_base_url", Rule::Default),
               field<&T::embed_model>("embed_model", Rule::Default), field<&T::embed_dim>("embed_dim", Rule::Default),
               field<&T::image_provider>("image_provider", Rule::Default),
               field<&T::image_api_key>("image_api_key", Rule::Default),
               field<&T::image_base_url>("image_base_url", Rule::Default),
               field<&T::image_model>("image_model", Rule::Default), field<&T::proxy>("proxy", Rule::Default),
               field<&T::max_context>("max_context", Rule::Default))
VELMORA_RECORD(LLMModelsBody, field<&T::provider>("provider", Rule::Default),
               field<&T::api_key>("api_key", Rule::Default), field<&T::base_url>("base_url", Rule::Default),
               field<&T::proxy>("proxy", Rule::Default))
VELMORA_RECORD(GenerationsQuery, field<&T::knowledge_base_id>("knowledge_base_id", Rule::Optional),
               field<&T::type>("type", Rule::Optional), field<&T::status>("status", Rule::Optional),
               field<&T::since>("since", Rule::Optional), field<&T::current>("current", Rule::Optional),
               field<&T::size>("size", Rule::Optional))

template <>
struct Codec<LLMConfigBody> : QuietRecordCodec<LLMConfigBody> {};
template <>
struct Codec<LLMModelsBody> : QuietRecordCodec<LLMModelsBody> {};

// The two ways in can give different text for one value: read copies the source bytes, from_value
// writes the tree afresh. "[1, 2]" stays as it is in the first and becomes "[1,2]" in the second.
template <>
struct Codec<RawJson> {
  static bool read(TextReader& r, RawJson& out) {
    r.peek_ws();
    // Taken after peek_ws so that leading whitespace stays out of the text.
    std::size_t begin = r.pos();
    // The text is assigned only once the whole value was skipped, so a failed read leaves the old
    // one in place.
    if (!r.skip_value()) return false;
    out.text.assign(r.text().substr(begin, r.pos() - begin));
    return true;
  }
  static bool from_value(const nlohmann::json& v, RawJson& out, ValueError&) {
    // Writer appends, and the text starts as "null"; without the clear the result would look like
    // "null[1,2]".
    out.text.clear();
    Writer(out.text).value(v);
    return true;
  }
  // Goes out without being parsed again, so the text has to hold exactly one JSON value; an empty
  // one would leave a key with nothing after it.
  static void write(Writer& w, const RawJson& v) { w.raw(v.text); }
};

}  // namespace json

}  // namespace velmora::shell
