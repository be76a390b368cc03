// The signer against the worked examples that AWS publishes for S3.
#include "store/sigv4.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

constexpr char kHost[] = "examplebucket.s3.amazonaws.com";
constexpr char kDate[] = "20130524T000000Z";
const AwsCredentials kCredentials{"AKIAIOSFODNN7EXAMPLE",
                                  "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};

struct Example {
  const char* name;
  SigningRequest request;
  const char* canonical_query;
  const char* signed_headers;
  const char* signature;
};

std::vector<Example> Examples() {
  const std::string put_hash = Sha256Hex("Welcome to Amazon S3.");
  return {
      {"GetObjectWithRange",
       {"GET",
        "/test.txt",
        {},
        {{"Host", kHost},
         {"Range", "bytes=0-9"},
         {"x-amz-content-sha256", kEmptyPayloadSha256},
         {"x-amz-date", kDate}},
        kEmptyPayloadSha256},
       "",
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PutObject",
       {"PUT",
        EncodeS3Path("/test$file.text"),
        {},
        {{"Date", "Fri, 24 May 2013 00:00:00 GMT"},
         {"Host", kHost},
         {"x-amz-date", kDate},
         {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
         {"x-amz-content-sha256", put_hash}},
        put_hash},
       "",
       "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GetBucketLifecycle",
       {"GET",
        "/",
        {{"lifecycle", ""}},
        {{"Host", kHost}, {"x-amz-content-sha256", kEmptyPayloadSha256}, {"x-amz-date", kDate}},
        kEmptyPayloadSha256},
       "lifecycle=",
       "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"ListObjects",
       {"GET",
        "/",
        {{"prefix", "J"}, {"max-keys", "2"}},
        {{"Host", kHost}, {"x-amz-content-sha256", kEmptyPayloadSha256}, {"x-amz-date", kDate}},
        kEmptyPayloadSha256},
       "max-keys=2&prefix=J",
       "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
}

TEST(SigV4, PublishedS3Examples) {
  for (const Example& e : Examples()) {
    SCOPED_TRACE(e.name);
    const Signature sig = SignV4(e.request, kCredentials, "us-east-1", "s3", kDate);
    EXPECT_EQ(CanonicalQueryString(e.request.query), e.canonical_query);
    EXPECT_EQ(sig.signed_headers, e.signed_headers);
    EXPECT_EQ(sig.signature, e.signature);
    EXPECT_EQ(sig.authorization,
              std::string("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/"
                          "s3/aws4_request,SignedHeaders=") +
                  e.signed_headers + ",Signature=" + e.signature);
    EXPECT_EQ(sig.authorization.find(kCredentials.secret_access_key), std::string::npos);
  }
}

TEST(SigV4, PublishedGetObjectIntermediateSteps) {
  const Signature sig = SignV4(Examples()[0].request, kCredentials, "us-east-1", "s3", kDate);
  EXPECT_EQ(
      sig.canonical_request,
      "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
      "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
      "x-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sig.string_to_sign,
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
}

TEST(SigV4, PublishedPutObjectPayloadHash) {
  EXPECT_EQ(Sha256Hex("Welcome to Amazon S3."),
            "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
  EXPECT_EQ(Sha256Hex(""), kEmptyPayloadSha256);
}

TEST(SigV4, EncodesKeysAndQueriesTheS3Way) {
  struct Case {
    const char* raw;
    const char* path;   // as a URI path: "/" kept
    const char* query;  // as a query value: "/" encoded too
  };
  const Case kCases[] = {
      {"logs/2024/a b.log", "logs/2024/a%20b.log", "logs%2F2024%2Fa%20b.log"},
      {"a+b=c&d", "a%2Bb%3Dc%26d", "a%2Bb%3Dc%26d"},
      {"caf\xC3\xA9~-_.", "caf%C3%A9~-_.", "caf%C3%A9~-_."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(EncodeS3Path(c.raw), c.path);
    EXPECT_EQ(CanonicalQueryString({{"k", c.raw}}), std::string("k=") + c.query);
  }
  // Sorted by the encoded name, then value.
  EXPECT_EQ(CanonicalQueryString({{"list-type", "2"}, {"continuation-token", "x y"}}),
            "continuation-token=x%20y&list-type=2");
}

TEST(SigV4, CanonicalHeadersAreTrimmedAndCollapsed) {
  SigningRequest request{"GET", "/", {}, {{"X-Custom", "  a   b  c "}, {"Host", "h"}}, "p"};
  const Signature sig = SignV4(request, kCredentials, "eu-west-1", "s3", kDate);
  EXPECT_EQ(sig.canonical_request, "GET\n/\n\nhost:h\nx-custom:a b c\n\nhost;x-custom\np");
  EXPECT_NE(sig.string_to_sign.find("20130524/eu-west-1/s3/aws4_request"), std::string::npos);
}

// The two examples of AWS's Signature Version 4 test suite that carry a
// session token ("post-sts-token"): the token signed as a header, and the
// token sent after signing, which leaves the signature of the plain request.
TEST(SigV4, PublishedSessionTokenExamples) {
  const AwsCredentials credentials{
      "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
      "AQoDYXdzEPT//////////"
      "wEXAMPLEtc764bNrC9SAPBSM22wDOk4x4HIZ8j4FZTwdQWLWsKWHGBuFqwAeMicRXmxfpSPf"
      "IeoIYRqTflfKD8YUuwthAx7mSEI/qkPpKPi/kMcGdQrmGdeehM4IC1NtBmUpp2wUE8phUZampKsburEDy0KPkyQDYwT7"
      "WZ0wq5VSXDvp75YU9HFvlRd8Tx6q6fE8YQcHNVXAkiY9q6d+xo0rKwT38xVqr7ZD0u0iPPkUL64lIZbqBAz+scqKmlzm"
      "8FDrypNC9Yjc8fPOLn9FX9KSYvKTr4rvx3iSIlTJabIQwj2ICCR/oLxBA=="};
  constexpr char kSuiteDate[] = "20150830T123600Z";
  struct Case {
    const char* name;
    bool sign_token;
    const char* signed_headers;
    const char* signature;
  };
  const Case kCases[] = {
      {"post-sts-header-before", true, "host;x-amz-date;x-amz-security-token",
       "85d96828115b5dc0cfc3bd16ad9e210dd772bbebba041836c64533a82be05ead"},
      {"post-sts-header-after", false, "host;x-amz-date",
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SigningRequest request{"POST",
                           "/",
                           {},
                           {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", kSuiteDate}},
                           kEmptyPayloadSha256};
    if (c.sign_token) AddSessionToken(credentials, &request.headers);
    const Signature sig = SignV4(request, credentials, "us-east-1", "service", kSuiteDate);
    EXPECT_EQ(sig.signed_headers, c.signed_headers);
    EXPECT_EQ(sig.signature, c.signature);
    EXPECT_EQ(sig.authorization.find(credentials.secret_access_key), std::string::npos);
  }
  // Long-lived keys add no token header at all.
  HttpHeaders headers;
  AddSessionToken({"AKIDEXAMPLE", "secret"}, &headers);
  EXPECT_TRUE(headers.empty());
}

TEST(SigV4, AmzDateIsUtc) {
  // 02:30 at +02:00 is 00:30 UTC.
  EXPECT_EQ(AmzDate(Time::FromUnix(1369355400, 5, 7200)), "20130524T003000Z");
}

}  // namespace
}  // namespace kestrel
