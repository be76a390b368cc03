// CEF records as the forwarder takes them from a file's lines.
#include "output/cef.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kestrel {
namespace {

// --- Records -------------------------------------------------------------

TEST(CefRecordsTest, PicksOneRecordPerLine) {
  struct Case {
    std::string content;
    std::vector<std::string> records;
  };
  // A marker counts anywhere in a line: "CCEF:1|x" yields "CEF:1|x" and "CEF:1CEF:1|y" yields
  // "CEF:1|y". "CEF:1" without its bar is no record. A last line without a line feed still yields
  // its record. The binary case needs the length constructor because of its NUL byte.
  const Case kCases[] = {
      {"", {}},
      {"\n\n", {}},
      {"CEF:0|a|b|c\n", {}},                                   // only version 1
      {"cef:1|a|b|c\n", {}},                                   // exact case
      {"Mar 5 host CEF:1|a|b|c", {"CEF:1|a|b|c"}},             // prefix dropped, no line feed
      {"x CEF:1|a CEF:1|b\n", {"CEF:1|a CEF:1|b"}},            // first occurrence to the end
      {"CEF:1|a\r\nCEF:1|b\r\n", {"CEF:1|a\r", "CEF:1|b\r"}},  // carriage return kept
      {"CEF:1|\n\nno\nCEF:1|z\n", {"CEF:1|", "CEF:1|z"}},
      {"CCEF:1|x\nCEF:1\nCEF:1CEF:1|y\nxx CEF:1|", {"CEF:1|x", "CEF:1|y", "CEF:1|"}},
      {std::string("CEF:1|\0\xff|x", 10), {std::string("CEF:1|\0\xff|x", 10)}},
  };
  // Each case scans its content with a fresh CefRecords and collects every view before comparing.
  for (const Case& c : kCases) {
    CefRecords records(c.content);
    std::vector<std::string> got;
    std::string_view r;
    while (records.Next(&r)) got.emplace_back(r);
    EXPECT_EQ(got, c.records) << "content: " << c.content;
  }
}

// cef_versions: a record begins at the first marker of a version asked for.
TEST(CefRecordsTest, TheVersionsAskedForDecideWhereARecordBegins) {
  // A default CefVersions selects version 1 only, as the first case shows by skipping "CEF:0|a".
  const CefVersions kOne{};
  const CefVersions kZero{.v0 = true, .v1 = false};
  const CefVersions kBoth{.v0 = true, .v1 = true};
  struct Case {
    std::string content;
    CefVersions versions;
    std::vector<std::string> records;
  };
  const Case kCases[] = {
      {"CEF:0|a\nCEF:1|b\n", kOne, {"CEF:1|b"}},
      {"CEF:0|a\nCEF:1|b\n", kZero, {"CEF:0|a"}},
      {"CEF:0|a\nCEF:1|b\n", kBoth, {"CEF:0|a", "CEF:1|b"}},
      {"x CEF:1|a CEF:0|b\n", kBoth, {"CEF:1|a CEF:0|b"}},  // the first of either
      {"x CEF:0|a CEF:1|b\n", kBoth, {"CEF:0|a CEF:1|b"}},
      {"x CEF:0|a CEF:1|b\n", kOne, {"CEF:1|b"}},
      {"CEF:2|a\nCEF:00|b\nCEF:0 |c\ncef:0|d\n", kBoth, {}},  // no other version or spelling
      {"CEF:0|", kBoth, {"CEF:0|"}},
  };
  for (const Case& c : kCases) {
    // With both versions on, a record starts at whichever marker comes first in the line, and it
    // runs to the line's end.
    CefRecords records(c.content, c.versions);
    std::vector<std::string> got;
    std::string_view r;
    while (records.Next(&r)) got.emplace_back(r);
    EXPECT_EQ(got, c.records) << "content: " << c.content << " v0 " << c.versions.v0 << " v1 "
                              << c.versions.v1;
  }
  // CefVersionsOf turns a list of version numbers into the two flags. The order of the list does
  // not matter for {1, 0}.
  EXPECT_FALSE(CefVersionsOf({1}).v0);
  EXPECT_TRUE(CefVersionsOf({1}).v1);
  EXPECT_TRUE(CefVersionsOf({0}).v0);
  EXPECT_FALSE(CefVersionsOf({0}).v1);
  EXPECT_TRUE(CefVersionsOf({1, 0}).v0 && CefVersionsOf({1, 0}).v1);
}

TEST(CefRecordsTest, RewindReplaysFromAReportedPosition) {
  CefRecords records("CEF:1|a\nCEF:1|b\nCEF:1|c");
  std::string_view r;
  ASSERT_TRUE(records.Next(&r));
  // The position is taken after the first record, so it marks the start of the second.
  const size_t mark = records.position();
  ASSERT_TRUE(records.Next(&r));
  ASSERT_TRUE(records.Next(&r));
  EXPECT_FALSE(records.Next(&r));
  // Rewind works even after Next has returned false at the end of the content.
  records.Rewind(mark);
  ASSERT_TRUE(records.Next(&r));
  EXPECT_EQ(r, "CEF:1|b");
}

}  // namespace
}  // namespace kestrel
