// Base64 both ways, hex and the digests against published vectors, HTTP
// dates both ways, and lowercasing.
#include "base/encoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kestrel {
namespace {

TEST(DecodeBase64Strict, DecodesAndReportsTheFirstBadByte) {
  struct Case {
    std::string input;
    std::string decoded;  // when ok
    std::string error;    // otherwise
  };
  const Case kCases[] = {
      {"", "", ""},
      {"QQ==", "A", ""},
      {"QUI=", "AB", ""},
      {"QUJD", "ABC", ""},
      {"QUJD\r\nRA==\n", "ABCD", ""},
      {"QUJD!A==", "", "illegal base64 data at input byte 4"},
      {"QUJD-_==", "", "illegal base64 data at input byte 4"},  // URL alphabet
      {"QUJDRA", "", "illegal base64 data at input byte 4"},    // padding missing
      {"QQ=", "", "illegal base64 data at input byte 3"},
      {"Q===", "", "illegal base64 data at input byte 1"},
      {"QQ==QQ==", "", "illegal base64 data at input byte 4"},  // data after padding
      {"QUJ", "", "illegal base64 data at input byte 0"},
      {"QU JD", "", "illegal base64 data at input byte 2"},  // blanks are not line breaks
  };
  for (const Case& c : kCases) {
    Result<std::string> got = DecodeBase64Strict(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.input << ": " << got.status().message();
      EXPECT_EQ(*got, c.decoded) << c.input;
      EXPECT_EQ(*DecodeBase64Strict(EncodeBase64(c.decoded)), c.decoded) << c.input;
    } else {
      ASSERT_FALSE(got.ok()) << c.input;
      EXPECT_EQ(got.status().message(), c.error) << c.input;
    }
  }
}

TEST(DecodeBase64Lenient, TakesBlanksAnywhereAndPaddingOptional) {
  struct Case {
    std::string input;
    bool ok;
    std::string decoded;
  };
  const Case kCases[] = {
      {"", true, ""},
      {"QUJD", true, "ABC"},
      {"QUJDRA", true, "ABCD"},  // padding left out
      {"QUJDRA==", true, "ABCD"},
      {" QU\tJD\r\n RA =\n=", true, "ABCD"},
      {"QQ", true, "A"},
      {"Q", true, ""},  // six bits make no byte
      {"QQ===", false, ""},
      {"QQ==QQ", false, ""},  // data after the padding
      {"QUJD!", false, ""},
      {"QUJD-_", false, ""},  // URL alphabet
  };
  for (const Case& c : kCases) {
    Result<std::string> got = DecodeBase64Lenient(c.input);
    ASSERT_EQ(got.ok(), c.ok) << c.input;
    if (c.ok) {
      EXPECT_EQ(*got, c.decoded) << c.input;
    }
  }
}

TEST(EncodeBase64, PadsToWholeQuanta) {
  EXPECT_EQ(EncodeBase64(""), "");
  EXPECT_EQ(EncodeBase64("A"), "QQ==");
  EXPECT_EQ(EncodeBase64("AB"), "QUI=");
  EXPECT_EQ(EncodeBase64("ABC"), "QUJD");
  EXPECT_EQ(EncodeBase64("\xff\xfe\xfd\xfc"), "//79/A==");
}

TEST(Digests, MatchPublishedVectors) {
  EXPECT_EQ(HexLower(std::string("\x00\x0f\xf0\xff", 4)), "000ff0ff");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexLower(Sha256("abc")), Sha256Hex("abc"));
  // RFC 4231, test cases 1 and 2.
  EXPECT_EQ(HexLower(HmacSha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(HexLower(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(HttpDate, FormatsAndParsesImfFixdate) {
  struct Case {
    Time time;
    const char* text;
  };
  const Case kCases[] = {
      {Time::FromUnix(1709644029, 0), "Tue, 05 Mar 2024 13:07:09 GMT"},
      {Time::FromUnix(0, 0), "Thu, 01 Jan 1970 00:00:00 GMT"},
      {Time::FromUnix(951782400, 0), "Tue, 29 Feb 2000 00:00:00 GMT"},
      {Time::FromUnix(1735689599, 0), "Tue, 31 Dec 2024 23:59:59 GMT"},
      {Time::FromUnix(784111777, 0), "Sun, 06 Nov 1994 08:49:37 GMT"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(FormatHttpDate(c.time), c.text);
    // The zone a time is carried in and its fraction do not show.
    EXPECT_EQ(FormatHttpDate(Time::FromUnix(c.time.unix_seconds(), 999, 3600)), c.text);
    Result<Time> parsed = ParseHttpDate(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text;
    EXPECT_EQ(*parsed, c.time) << c.text;
    EXPECT_EQ(parsed->offset_seconds(), 0) << c.text;
  }
  for (const char* bad : {"", "Tue, 05 Mar 2024 13:07:09 UTC", "Tue, 05 Foo 2024 13:07:09 GMT",
                          "Tue, 30 Feb 2024 13:07:09 GMT", "Tue, 05 Mar 2024 24:07:09 GMT",
                          "Tue, 5 Mar 2024 13:07:09 GMT", "Tuesday, 05-Mar-24 13:07:09 GMT",
                          "Tue, 05 mar 2024 13:07:09 GMT"}) {
    Result<Time> parsed = ParseHttpDate(bad);
    ASSERT_FALSE(parsed.ok()) << bad;
    EXPECT_EQ(parsed.status().message(),
              std::string("cannot parse \"") + bad + "\" as an HTTP date");
  }
}

TEST(MonthAbbreviations, RunJanuaryToDecember) {
  ASSERT_EQ(kMonthAbbreviations.size(), 12u);
  EXPECT_EQ(kMonthAbbreviations.front(), "Jan");
  EXPECT_EQ(kMonthAbbreviations[8], "Sep");
  EXPECT_EQ(kMonthAbbreviations.back(), "Dec");
}

TEST(AsciiLower, LowersOnlyAsciiLetters) {
  EXPECT_EQ(AsciiLower("X-Ms-Date: ABC xyz 09"), "x-ms-date: abc xyz 09");
  EXPECT_EQ(AsciiLower("\xC3\x84\xC3\x9C"), "\xC3\x84\xC3\x9C");  // UTF-8 kept byte for byte
  EXPECT_EQ(AsciiLower(""), "");
}

TEST(PercentCodec, DecodesWhatEitherEncoderWroteAndRefusesBrokenEscapes) {
  struct Case {
    std::string_view text;
    std::optional<std::string> decoded;
  };
  const Case kCases[] = {
      {"logs/a%20b.log", "logs/a b.log"},
      {"%2f%2F", "//"},  // either case of hex
      {"100%25", "100%"},
      {"%00end", std::string("\0end", 4)},  // a byte, not a terminator
      {"", ""},
      {"%", std::nullopt},     // nothing after "%"
      {"ab%4", std::nullopt},  // one digit at the end
      {"%G1", std::nullopt},   // not hex
      {"%%41", std::nullopt},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(PercentDecode(c.text), c.decoded) << c.text;
  }
  const std::string name = std::string("dir/ä b%\n\x7f", 11);
  EXPECT_EQ(UriEncode(name, true), "dir/%C3%A4%20b%25%0A%7F");
  EXPECT_EQ(UriEncode(name, false), "dir%2F%C3%A4%20b%25%0A%7F");
  EXPECT_EQ(PercentDecode(UriEncode(name, false)), name);
  std::string out = "kept ";
  AppendPercentEncoded(&out, "a b", [](unsigned char c) { return c == ' '; });
  EXPECT_EQ(out, "kept a%20b");
}

}  // namespace
}  // namespace kestrel
