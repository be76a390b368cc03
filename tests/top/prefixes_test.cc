// The prefixes a pass lists under: their placeholders, the configuration
// keys that give them, and the start-up check of both.
#include "prefixes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config.h"
#include "support/fakes.h"
#include "util.h"

namespace kestrel {
namespace {

// An Env whose store answers an empty listing and whose process environment
// is empty: the start-up proof reaches no network.
Env EnvWithStore(testing::EmptyListingStore* store) {
  // Only the transport factory and the process environment differ from the default. The lambda
  // keeps the raw store pointer, so the caller's store must outlive every transport this Env
  // makes, and each test keeps it on its own stack for that reason.
  Env env = Env::Default();
  env.new_transport = [store] { return std::make_unique<testing::BorrowedTransport>(store); };
  env.environment = FixedEnvironment({});
  return env;
}

using testing::At;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A case with a non-empty error must fail to parse with that text in its message. Any other case
// must parse to the given finest unit and expansion. Placeholders may repeat and appear in any
// order ("{mm}-{yyyy}/{yyyy}" is accepted as a month unit). A finer placeholder without every
// coarser one is refused.
TEST(PrefixTemplate, PlaceholdersAreCheckedAndFilledInUtc) {
  struct Case {
    const char* text;
    const char* error;                // "": accepted
    DateUnit unit = DateUnit::kNone;  // when accepted
    const char* expanded = "";        // at 2024-03-05T07:08:09+05:00, i.e. 02:08:09 UTC
  };
  const Case kCases[] = {
      {"plain/", "", DateUnit::kNone, "plain/"},
      {"", "", DateUnit::kNone, ""},
      {"AWSLogs/1/{yyyy}/{mm}/{dd}/", "", DateUnit::kDay, "AWSLogs/1/2024/03/05/"},
      {"y={yyyy}/m={mm}/d={dd}/h={hh}/", "", DateUnit::kHour, "y=2024/m=03/d=05/h=02/"},
      {"{yyyy}{mm}", "", DateUnit::kMonth, "202403"},
      {"{mm}-{yyyy}/{yyyy}", "", DateUnit::kMonth, "03-2024/2024"},
      {"logs/{yy}/", "holds \"{yy}\", which is none of {yyyy}, {mm}, {dd} and {hh}"},
      {"logs/{YYYY}/", "holds \"{YYYY}\""},
      {"logs/{yyyy", "holds \"{yyyy\""},
      {"logs/{dd}/", "has no {yyyy} before its finer placeholders"},
      {"logs/{yyyy}/{dd}/", "has no {mm} before its finer placeholders"},
      {"logs/{yyyy}/{mm}/{hh}/", "has no {dd} before its finer placeholders"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    Result<PrefixTemplate> parsed = PrefixTemplate::Parse(c.text);
    if (*c.error) {
      ASSERT_FALSE(parsed.ok());
      EXPECT_THAT(parsed.status().message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.status().message();
    EXPECT_EQ(parsed->unit(), c.unit);
    // 07:08:09 at +05:00 is 02:08:09 UTC, so the hour case must give "h=02", not "h=07". This
    // shows Expand fills the placeholders in UTC and not in the offset the time was given in.
    EXPECT_EQ(parsed->Expand(At("2024-03-05T07:08:09+05:00")), c.expanded);
  }
}

TEST(DateSteps, StepsCrossMonthsYearsAndLeapDays) {
  std::vector<std::string> days;
  // current() is read before Next(), so the first element is the start itself. A start at 13:00
  // comes back as midnight of that day, which shows the steps snap to the unit's beginning.
  for (DateSteps s(DateUnit::kDay, At("2024-02-28T13:00:00Z")); days.size() < 3; s.Next()) {
    days.push_back(FormatRFC3339(s.current()));
  }
  EXPECT_THAT(days,
              ElementsAre("2024-02-28T00:00:00Z", "2024-02-29T00:00:00Z", "2024-03-01T00:00:00Z"));
  // UnitBefore gives the start of the unit before the one that holds the time. For Jan 15 2024
  // that is Dec 1 2023 for a month and Jan 1 2023 for a year, so both cases cross a year boundary.
  EXPECT_EQ(DateSteps::UnitBefore(DateUnit::kMonth, At("2024-01-15T00:00:00Z")),
            At("2023-12-01T00:00:00Z"));
  EXPECT_EQ(DateSteps::UnitBefore(DateUnit::kYear, At("2024-01-15T00:00:00Z")),
            At("2023-01-01T00:00:00Z"));
  // 00:30 at +01:00 is 23:30 UTC on Feb 29, so the hour before is 22:00 UTC on the leap day. The
  // offset is applied before stepping back.
  EXPECT_EQ(DateSteps::UnitBefore(DateUnit::kHour, At("2024-03-01T00:30:00+01:00")),
            At("2024-02-29T22:00:00Z"));
}

// Both keys take a text or a list of texts by the file's usual rules; an
// empty list or a bad placeholder stops the start.
TEST(PrefixConfiguration, KeysAreReadAndCheckedAtStartUp) {
  // A nullopt field means the key is absent or null after reading. The two error texts are
  // substrings to look for, one from reading and one from the start-up check.
  struct Case {
    const char* yaml;
    std::optional<std::vector<std::string>> aws;
    std::optional<std::vector<std::string>> azure;
    const char* read_error;      // "": read without error
    const char* validate_error;  // "": valid (aws only; azure would list)
  };
  // Each case's yaml is appended to this AWS section. Indented lines therefore land under aws:,
  // while a line starting "azure:" opens a second top-level section.
  const std::string aws =
      "selected_cloud: aws\naws:\n  bucket_name: b\n  region: r\n  access_key_id: k\n"
      "  secret_access_key: s\n";
  // A scalar reads as a one-element list, and the YAML number 2024 reads as the text "2024". `~`
  // reads as absent. An empty list reads but fails the check. A map fails to read and leaves the
  // field absent. The azure case passes the check because the selected cloud is aws.
  const Case kCases[] = {
      {"", std::nullopt, std::nullopt, "", ""},
      {"  prefix: AWSLogs/\n", std::vector<std::string>{"AWSLogs/"}, std::nullopt, "", ""},
      {"  prefix: [a/, \"b/{yyyy}/{mm}/\"]\n", std::vector<std::string>{"a/", "b/{yyyy}/{mm}/"},
       std::nullopt, "", ""},
      {"  prefix:\n    - a/\n    - 2024\n", std::vector<std::string>{"a/", "2024"}, std::nullopt,
       "", ""},
      {"  prefix: ~\n", std::nullopt, std::nullopt, "", ""},
      {"  prefix: []\n", std::vector<std::string>{}, std::nullopt, "",
       "aws.prefix is an empty list: give one prefix or more"},
      {"  prefix: logs/{yy}/\n", std::vector<std::string>{"logs/{yy}/"}, std::nullopt, "",
       "aws.prefix: prefix \"logs/{yy}/\" holds \"{yy}\""},
      {"  prefix: {a: b}\n", std::nullopt, std::nullopt, "cannot unmarshal !!map into []string",
       ""},
      {"  prefix: [[a]]\n", std::vector<std::string>{""}, std::nullopt,
       "cannot unmarshal !!seq into string", ""},
      {"azure:\n  prefix: [x/]\n", std::nullopt, std::vector<std::string>{"x/"}, "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.yaml);
    Config config;
    // The config is examined and validated even when reading failed, so the fields and the check
    // are pinned down for partly read input too.
    Status read = ParseConfig(aws + c.yaml, &config);
    if (*c.read_error) {
      EXPECT_THAT(read.message(), HasSubstr(c.read_error));
    } else {
      EXPECT_TRUE(read.ok()) << read.message();
    }
    EXPECT_EQ(config.AWSConfig.Prefix, c.aws);
    EXPECT_EQ(config.AzureConfig.Prefix, c.azure);
    // A fresh store for each case keeps listings from one case out of the next.
    testing::EmptyListingStore store;
    const Status valid = ValidateConfiguration(config, EnvWithStore(&store));
    if (*c.validate_error) {
      EXPECT_THAT(valid.message(), HasSubstr(c.validate_error));
    } else {
      EXPECT_TRUE(valid.ok()) << valid.message();
    }
  }
  // Azure checks its prefixes before it proves the credentials.
  Config azure;
  // With azure selected, its prefixes are checked. "a/{mm}/" has a month but no year, so the check
  // must fail before any credential proof could succeed against the empty store.
  ASSERT_TRUE(ParseConfig("selected_cloud: azure\nazure:\n  account_name: a\n  account_key: k\n"
                          "  container: c\n  prefix: [\"a/{mm}/\"]\n",
                          &azure)
                  .ok());
  testing::EmptyListingStore store;
  // The message carries the key, then the quoted prefix, then the parse error, the same shape as
  // the aws.prefix case above.
  EXPECT_THAT(ValidateConfiguration(azure, EnvWithStore(&store)).message(),
              HasSubstr("azure.prefix: prefix \"a/{mm}/\" has no {yyyy}"));
}

}  // namespace
}  // namespace kestrel
