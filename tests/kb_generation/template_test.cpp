#include <gtest/gtest.h>

#include "internal/prompt/prompt.hpp"

using namespace velmora::kb;
using prompt::Value;

namespace {

Value sample() {
  Timestamp t = parse_time("2024-03-01T08:00:00.5Z");
  Value m1 = Value::Record();
  m1.set("Title", Value::Text("甲")).set("Tags", Value::Texts({"a", "b"})).set("PublishedAt", Value::Time(t));
  Value m2 = Value::Record();
  m2.set("Title", Value::Text("")).set("Tags", Value::Texts({})).set("PublishedAt", Value::Time(std::nullopt));
  Value v = Value::Record();
  v.set("Content", Value::Text("<b>&\"x\"</b>"))
      .set("Empty", Value::Text(""))
      .set("Task", Value::Text("outline"))
      .set("Materials", Value::List({m1, m2}))
      .set("None", Value::List({}));
  return v;
}

struct RenderCase {
  const char* name;
  const char* text;
  const char* want;
};

TEST(TemplateEngine, RendersTheLanguageOfTheTemplates) {
  const RenderCase cases[] = {
      {"plain text and line feeds", "a\nb\n", "a\nb\n"},
      {"field unescaped", "[{{.Content}}]", "[<b>&\"x\"</b>]"},
      {"if on a text", "{{if .Content}}yes{{end}}{{if .Empty}}no{{end}}", "yes"},
      {"if with else", "{{if .Empty}}a{{else}}b{{end}}", "b"},
      {"if on lists", "{{if .Materials}}M{{end}}{{if .None}}N{{end}}", "M"},
      {"range with fields and dot", "{{range .Materials}}<{{.Title}}:{{range .Tags}}{{.}} {{end}}>{{end}}",
       "<甲:a b ><:>"},
      {"present and absent times", "{{range .Materials}}{{if .PublishedAt}}{{.PublishedAt}}{{else}}-{{end}}|{{end}}",
       "2024-03-01 08:00:00.5 +0000 UTC|-|"},
      {"range else on an empty list", "{{range .None}}x{{else}}empty{{end}}", "empty"},
      {"eq on texts", "{{if eq .Task \"outline\"}}O{{end}}{{if eq .Task \"expand\"}}E{{end}}", "O"},
      {"not, and, or", "{{if not .Empty}}1{{end}}{{if and .Content .Empty}}2{{end}}{{if or .Empty .Task}}3{{end}}",
       "13"},
      {"comments and trim markers", "a  {{- /* note */ -}}  b {{- .Task }}", "aboutline"},
  };
  Value data = sample();
  for (const auto& c : cases) {
    auto out = prompt::Render(c.text, data);
    ASSERT_TRUE(out) << c.name << ": " << out.error().text();
    EXPECT_EQ(*out, c.want) << c.name;
  }
}

TEST(TemplateEngine, SyntaxFaultsFailAtParseAndMissingFieldsAtExecution) {
  struct Case {
    std::string text;
    const char* prefix;
  };
  std::string deep;
  for (int i = 0; i < 10000; ++i) deep += "{{if .Content}}";
  for (int i = 0; i < 10000; ++i) deep += "{{end}}";
  const Case cases[] = {
      {"{{.Content", "parse: "},
      {"{{if .Content}}open", "parse: "},
      {"{{end}}", "parse: "},
      {"{{template \"x\"}}", "parse: "},
      {"{{printf .Content}}", "parse: "},
      {"{{range}}{{end}}", "parse: "},
      {"{{/* unclosed", "parse: "},
      {deep, "parse: "},
      {"{{.Missing}}", "execute: "},
      {"{{range .Content}}x{{end}}", "execute: "},
      {"{{.Content.Inner}}", "execute: "},
  };
  for (const auto& c : cases) {
    auto out = prompt::Render(c.text, sample());
    ASSERT_FALSE(out) << c.text.substr(0, 40);
    EXPECT_TRUE(out.error().text().starts_with(c.prefix)) << out.error().text();
  }
}

TEST(TemplateEngine, OutputStopsAtItsBound) {
  std::string repeat;
  for (int i = 0; i < 20; ++i) repeat += "{{.Content}}";
  auto t = prompt::Template::Parse(repeat);
  ASSERT_TRUE(t);
  Value data = Value::Record().set("Content", Value::Text(std::string(100, 'x')));
  auto fits = t->Execute(data, 2000);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->size(), 2000u);
  auto over = t->Execute(data, 1999);
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().text().find("output exceeds the limit of 1999 bytes"), std::string::npos);

  // The fixed bound of Render: a template repeating a large field.
  std::string many;
  for (int i = 0; i < 2000; ++i) many += "{{.Content}}";
  auto out = prompt::Render(many, Value::Record().set("Content", Value::Text(std::string(10000, 'y'))));
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().text().starts_with("execute: ")) << out.error().text();
}

TEST(TemplateEngine, BuiltinsParseAndTitleRendersItsInstruction) {
  for (const auto& b : prompt::Builtins()) EXPECT_TRUE(prompt::Template::Parse(b.text)) << b.name;
  auto out = prompt::Render(prompt::Builtins()[0].text, Value::Record().set("Content", Value::Text("abc")));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "请为以下文章生成 3 个吸引点击且不夸张的标题，每行一个，按吸引力降序：\n\nabc");
}

}  // namespace
