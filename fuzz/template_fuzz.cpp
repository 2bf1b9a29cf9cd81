// The template engine on arbitrary template text: parsing either fails with a
// message or gives a template that runs over a small record, with or without
// an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/prompt/engine.hpp"

using velmora::kb::prompt::Template;
using velmora::kb::prompt::Value;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tpl = Template::Parse(text);
  if (!tpl) return 0;
  static const Value record = Value::Record()
                                  .set("Title", Value::Text("标题"))
                                  .set("Count", Value::Number(3))
                                  .set("Tags", Value::Texts({"a", "b"}))
                                  .set("When", Value::Time(std::nullopt))
                                  .set("Items", Value::List({Value::Record().set("Name", Value::Text("x"))}));
  (void)tpl->Execute(record);
  return 0;
}
