// The bounds within which both clients read a listing answer: its size, its
// nesting and its number of elements, checked before a tree is built.
#include "store/listing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrel {
namespace {

using ::testing::HasSubstr;

std::string Repeat(std::string_view text, size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

// `depth` elements, each inside the one before.
std::string Nested(size_t depth) { return Repeat("<a>", depth) + Repeat("</a>", depth); }

// An Azure page of `blobs` blobs with the properties the service lists.
std::string AzurePage(size_t blobs) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><EnumerationResults "
      "ServiceEndpoint=\"https://a.blob.core.windows.net/\" ContainerName=\"logs\"><Blobs>";
  for (size_t i = 0; i < blobs; ++i) {
    xml += "<Blob><Name>logs/2024/03/05/" + std::to_string(i) +
           ".log</Name><Properties><Creation-Time>Tue, 05 Mar 2024 14:07:09 "
           "GMT</Creation-Time><Last-Modified>Tue, 05 Mar 2024 14:07:09 GMT</Last-Modified>"
           "<Etag>0x8DC3D1234567890</Etag><Content-Length>12345</Content-Length>"
           "<Content-Type>application/octet-stream</Content-Type><Content-Encoding />"
           "<Content-Language /><Content-MD5>1B2M2Y8AsgTpgAmY7PhCfg==</Content-MD5>"
           "<Cache-Control /><Content-Disposition /><BlobType>BlockBlob</BlobType>"
           "<AccessTier>Hot</AccessTier><AccessTierInferred>true</AccessTierInferred>"
           "<LeaseStatus>unlocked</LeaseStatus><LeaseState>available</LeaseState>"
           "<ServerEncrypted>true</ServerEncrypted></Properties><Tags><TagSet><Tag><Key>k</Key>"
           "<Value>v</Value></Tag></TagSet></Tags></Blob>";
  }
  return xml + "</Blobs><NextMarker /></EnumerationResults>";
}

TEST(ListingShape, RefusesWhatWouldBuildAnOutsizedTree) {
  const ListingShape shape;
  struct Case {
    const char* name;
    std::string xml;
    const char* refusal;  // null: within the bounds
  };
  const Case kCases[] = {
      {"a full page of 1,000 blobs", AzurePage(kListingPageNames), nullptr},
      {"nesting at the bound", Nested(shape.max_depth), nullptr},
      {"nesting one past it", Nested(shape.max_depth + 1), "nests elements more than 16 deep"},
      {"nesting of megabytes", Nested(1'000'000), "nests elements more than 16 deep"},
      {"empty elements do not nest", "<r>" + Repeat("<a/>", 1000) + "</r>", nullptr},
      {"closed elements do not nest", "<r>" + Repeat("<a>x</a>", 1000) + "</r>", nullptr},
      {"elements at the bound", Repeat("<a/>", shape.max_items), nullptr},
      {"one element more", Repeat("<a/>", shape.max_items + 1), "more than 50000 elements"},
      {"attributes count as elements", "<r " + Repeat("a=\"\" ", shape.max_items) + "/>",
       "more than 50000 elements"},
      {"CDATA sections count too", "<r>" + Repeat("<![CDATA[x]]>", shape.max_items) + "</r>",
       "more than 50000 elements"},
      {"'>' and '=' inside a quoted value", "<r a=\"x>y=z\" b='>'><c/></r>", nullptr},
      {"comments and instructions are no elements",
       "<?xml version=\"1.0\"?><r>" + Repeat("<!-- <a> -->", shape.max_items + 1) +
           Repeat("<?pi <a>?>", 10) + "</r>",
       nullptr},
      {"a document type", "<!DOCTYPE r [<!ENTITY e \"x\">]><r>&e;</r>",
       "holds a document type declaration"},
      {"an HTML page", "<!DOCTYPE html><html><body>log in</body></html>",
       "holds a document type declaration"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Status status = CheckListingShape(c.xml, shape);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(status.ok()) << status.message();
    } else {
      EXPECT_TRUE(status.IsUnavailable()) << status.message();
      EXPECT_THAT(status.message(), HasSubstr(c.refusal));
    }
  }
}

TEST(ListingShape, TheLimitsAreTheCallersOwn) {
  const ListingShape tight{2, 3};
  EXPECT_TRUE(CheckListingShape("<a><b/><c/></a>", tight).ok());
  EXPECT_TRUE(CheckListingShape("<a><b><c/></b></a>", tight).ok());
  EXPECT_FALSE(CheckListingShape("<a><b><c></c></b></a>", tight).ok());
  EXPECT_FALSE(CheckListingShape("<a><b/><c/><d/></a>", tight).ok());
  EXPECT_FALSE(CheckListingShape("<a x='1'><b/><c/></a>", tight).ok());
}

TEST(ParseListingAnswer, ParsesInPlaceWithinTheBounds) {
  std::string body = "<r><k>a &amp; b</k></r>";
  pugi::xml_document doc;
  ASSERT_TRUE(ParseListingAnswer(body, false, doc).ok());
  EXPECT_STREQ(doc.child("r").child_value("k"), "a & b");
  // The text lives in the body itself: no second copy of the answer.
  const char* text = doc.child("r").child_value("k");
  EXPECT_GE(text, body.data());
  EXPECT_LT(text, body.data() + body.size());
}

TEST(ParseListingAnswer, RefusesLongCutNestedAndBrokenAnswers) {
  struct Case {
    const char* name;
    std::string body;
    bool truncated;
    const char* refusal;
  };
  const Case kCases[] = {
      {"cut by the transport", "<r></r>", true, "longer than 8388608 bytes"},
      {"one byte over the bound", "<r>" + std::string(kMaxListingBytes - 6, 'x') + "</r>", false,
       "longer than 8388608 bytes"},
      {"nested", Nested(100), false, "nests elements more than 16 deep"},
      {"not XML", "not xml at all", false, "No document element found"},
      {"unclosed", "<r><a>", false, "Start-end tags mismatch"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string body = c.body;
    pugi::xml_document doc;
    const Status status = ParseListingAnswer(body, c.truncated, doc);
    EXPECT_TRUE(status.IsUnavailable()) << status.message();
    EXPECT_THAT(status.message(), HasSubstr(c.refusal));
    EXPECT_FALSE(doc.first_child());
  }
  // Right at the bound an answer is read.
  std::string whole = "<r>" + std::string(kMaxListingBytes - 7, 'x') + "</r>";
  pugi::xml_document doc;
  EXPECT_TRUE(ParseListingAnswer(whole, false, doc).ok());
}

}  // namespace
}  // namespace kestrel
