// The token services' JSON reader: what it takes, what it refuses, and the
// limits that bound a hostile answer.
#include "base/json.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrel {
namespace {

TEST(ParseJsonObject, KeepsTopLevelScalarsAndChecksTheRest) {
  Result<JsonObject> json = ParseJsonObject(
      R"( {"access_token":"a\"b\\c\/d\u00e9\ud83d\ude00","expires_in":3599,)"
      R"("expires_on":"1709632800","ok":true,"none":null,"nested":{"x":[1,2.5e-3,{"y":[]}]},)"
      R"("list":[],"neg":-0.5E+2} )");
  ASSERT_TRUE(json.ok()) << json.status().message();
  EXPECT_EQ(json->String("access_token"), "a\"b\\c/d\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(json->Scalar("expires_in"), "3599");
  EXPECT_EQ(json->String("expires_in"), std::nullopt);  // a number, not a string
  EXPECT_EQ(json->Scalar("expires_on"), "1709632800");
  EXPECT_EQ(json->Scalar("neg"), "-0.5E+2");
  EXPECT_EQ(json->Find("ok")->kind, JsonMember::Kind::kBool);
  EXPECT_EQ(json->Find("none")->kind, JsonMember::Kind::kNull);
  EXPECT_EQ(json->Find("nested")->kind, JsonMember::Kind::kObject);
  EXPECT_EQ(json->Scalar("nested"), std::nullopt);
  EXPECT_EQ(json->Find("missing"), nullptr);
  // The last of two members of one name counts.
  EXPECT_EQ(ParseJsonObject(R"({"a":"1","a":"2"})")->String("a"), "2");
}

TEST(ParseJsonObject, RefusesWhatIsNotOneObject) {
  const struct {
    const char* text;
    const char* why;
  } kCases[] = {
      {"", "not an object"},
      {"[1]", "not an object"},
      {R"({"a":1} x)", "text after the object"},
      {R"({"a":1,})", "a member name expected"},
      {R"({"a" 1})", "':' expected"},
      {R"({"a":01})", "',' or '}' expected"},
      {R"({"a":1.})", "a digit expected"},
      {R"({"a":"x)", "unterminated string"},
      {"{\"a\":\"x\ny\"}", "control character in a string"},
      {R"({"a":"\x"})", "bad escape"},
      {R"({"a":"\ud800"})", "lone surrogate"},
      {R"({"a":"\udc00"})", "lone surrogate"},
      {R"({"a":[1,2})", "',' or ']' expected"},
      {R"({"a":tru})", "a value expected"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    Result<JsonObject> json = ParseJsonObject(c.text);
    ASSERT_FALSE(json.ok());
    EXPECT_NE(json.status().message().find(c.why), std::string::npos) << json.status().message();
  }
}

// A hostile service cannot make the reader recurse or allocate without end;
// and a failure never repeats what the answer held.
TEST(ParseJsonObject, LimitsBoundAHostileAnswer) {
  JsonLimits limits;
  limits.max_bytes = 64;
  limits.max_depth = 4;
  limits.max_members = 5;
  EXPECT_NE(ParseJsonObject(std::string(65, ' ') + "{}", limits)
                .status()
                .message()
                .find("longer than 64 bytes"),
            std::string::npos);
  EXPECT_TRUE(ParseJsonObject(R"({"a":[[[1]]]})", limits).ok());
  EXPECT_NE(
      ParseJsonObject(R"({"a":[[[[1]]]]})", limits).status().message().find("nested too deeply"),
      std::string::npos);
  EXPECT_NE(ParseJsonObject(R"({"a":[1,2,3,4,5]})", limits)
                .status()
                .message()
                .find("more than 5 members"),
            std::string::npos);
  const std::string deep = std::string(100000, '[');
  EXPECT_FALSE(ParseJsonObject("{\"a\":" + deep + "}").ok());
  Result<JsonObject> broken = ParseJsonObject(R"({"access_token":"very-secret-token)");
  EXPECT_EQ(broken.status().message().find("very-secret-token"), std::string::npos);
}

TEST(JsonQuote, EscapesWhatJsonNeeds) {
  EXPECT_EQ(JsonQuote("a\"b\\c\n\x01"), R"("a\"b\\c\n\u0001")");
  Result<JsonObject> back = ParseJsonObject("{\"k\":" + JsonQuote("x\"\\\t\x1f") + "}");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->String("k"), "x\"\\\t\x1f");
}

}  // namespace
}  // namespace kestrel
