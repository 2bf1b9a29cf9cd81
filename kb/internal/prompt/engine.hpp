#pragma once
// The template language of prompt templates: text with actions in double
// braces. {{.Name}} and {{.}} write values unescaped; {{if X}} / {{range X}}
// with optional {{else}} and {{end}}; the functions eq, ne, not, and, or over
// fields and "quoted" literals; {{/* comments */}} and the trim markers
// "{{- " and " -}}". Syntax faults fail at parse, missing fields at execution.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/timestamp.hpp"
#include "internal/error.hpp"

namespace velmora::kb::prompt {

// A data value: a text, a number, a time that may be absent, a list, or a
// record of named fields.
class Value {
 public:
  enum class Kind { Text, Number, Bool, Time, List, Record };

  Value() = default;
  static Value Text(std::string s);
  static Value Number(double d);
  static Value Bool(bool b);
  static Value Time(std::optional<Timestamp> t);
  static Value List(std::vector<Value> items);
  static Value Texts(const std::vector<std::string>& items);
  static Value Record();

  // Adds a field to a record (builder form).
  Value& set(std::string name, Value v);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  double number() const { return number_; }
  const std::optional<Timestamp>& time() const { return time_; }
  const std::vector<Value>& items() const { return items_; }
  // nullptr when the record has no such field (or this is not a record).
  const Value* field(std::string_view name) const;

  // Texts, lists non-empty; numbers non-zero; times present; records always.
  bool truthy() const;
  // The written form: texts as they are, times as
  // "2024-03-01 08:00:00.5 +0000 UTC", lists as "[a b]".
  std::string print() const;

 private:
  Kind kind_ = Kind::Text;
  std::string text_;
  double number_ = 0;
  std::optional<Timestamp> time_;
  std::vector<Value> items_;        // list items or record field values
  std::vector<std::string> names_;  // record field names
};

struct Node;

// A parsed template; execution never changes it.
class Template {
 public:
  // Fails with "template: tpl:<line>: <reason>".
  static Result<Template> Parse(std::string_view text);
  // Fails with "template: tpl:<line>: executing at <...>: <reason>", or
  // "template: tpl:<line>: executing: output exceeds ..." once the output
  // would pass `max_bytes`.
  Result<std::string> Execute(const Value& data, std::size_t max_bytes = kMaxOutputBytes) const;

  // Far above any context budget; keeps a template that repeats a large
  // field from building gigabytes.
  static constexpr std::size_t kMaxOutputBytes = 16u << 20;
  // The longest template text that is stored.
  static constexpr std::size_t kMaxTextBytes = 1u << 20;

 private:
  std::shared_ptr<const std::vector<Node>> root_;
};

}  // namespace velmora::kb::prompt
