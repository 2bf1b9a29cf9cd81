#include "internal/api/binding.hpp"

#include <gtest/gtest.h>

using namespace velmora::kb::api;

TEST(Binding, OnlySmallObjectsAreParsed) {
  struct Case {
    std::string body;
    bool small;
  };
  const Case cases[] = {
      {R"({"a":1,"b":[1,2]})", true},  // four values with the object itself
      {"null", true},
      {" {} ", true},
      {R"({"a":[1,2,3,4]})", false},  // six values
      {"[0,0]", false},
      {"0", false},
      {"\"text\"", false},
      {"", false},
      {"{\"a\":1", false},
      {"{\"a\":\"\xff\"}", false},
      {"{\"\xc3\":1}", false},
      {"{} {}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSmallJsonObject(c.body, 5), c.small) << c.body;

  // A huge array is refused at its first value, before anything is built.
  std::string huge = "[" + std::string(1 << 20, '0') + "]";
  EXPECT_FALSE(IsSmallJsonObject(huge));
  std::string many = "{\"a\":[";
  for (std::size_t i = 0; i <= kMaxBodyValues; ++i) many += "0,";
  many += "0]}";
  EXPECT_FALSE(Binder(many).ok());
  EXPECT_EQ(Binder(many).json(), nlohmann::json::object());
}

// The binder's single pass reads every body the check takes as json::parse
// reads it (a top-level null as an empty object), up to the limit itself.
TEST(Binding, ReadsWhatTheParserReads) {
  std::string at_limit = "{\"a\":[";
  for (std::size_t i = 3; i < kMaxBodyValues; ++i) at_limit += "0,";  // with the object and the array
  at_limit += "0]}";
  for (const std::string& body :
       {std::string(R"({"a":1,"b":[1,{"c":null}],"d":"\u00e9x","e":-2.5e3,"f":true})"),
        std::string(R"( {"k":1,"k":2,"n":18446744073709551615} )"), std::string("{}"), std::string("null"), at_limit}) {
    Binder b(body);
    ASSERT_TRUE(b.ok()) << body.substr(0, 60);
    auto want = nlohmann::json::parse(body);
    EXPECT_EQ(b.json(), want.is_null() ? nlohmann::json::object() : want) << body.substr(0, 60);
  }
  for (const std::string& body :
       {std::string("[1]"), std::string("{\"a\":1} x"), std::string("{\"a\":"), std::string("")}) {
    Binder b(body);
    EXPECT_FALSE(b.ok()) << body;
    EXPECT_EQ(b.json(), nlohmann::json::object()) << body;
  }
}

TEST(Binding, AWrongTypeFailsButTheOtherKeysAreStillRead) {
  std::string name = "keep", description, later;
  std::int64_t n = 7;
  int small = 1;
  Binder b(R"({"name":5,"description":"read","n":-3,"small":4294967296,"later":"also"})");
  b.str("name", name).str("description", description).i64("n", n).integer("small", small).str("later", later);
  EXPECT_FALSE(b.ok());
  EXPECT_EQ(name, "keep");
  EXPECT_EQ(description, "read");
  EXPECT_EQ(n, -3);
  EXPECT_EQ(small, 1);
  EXPECT_EQ(later, "also");

  std::int64_t big = 0;
  EXPECT_TRUE(Binder(R"({"v":9223372036854775807})").i64("v", big).ok());
  EXPECT_EQ(big, INT64_MAX);
  EXPECT_FALSE(Binder(R"({"v":9223372036854775808})").i64("v", big).ok());
  EXPECT_FALSE(Binder(R"({"v":1.5})").i64("v", big).ok());
}
