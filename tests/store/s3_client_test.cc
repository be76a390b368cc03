// The S3 client against a scripted transport: addressing, signing headers,
// paging, retries and error texts.
#include "store/s3_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <map>

#include "support/fakes.h"
#include "support/store_clients.h"
#include "support/whole_body.h"

namespace kestrel {
namespace {

using testing::RecordingSleeper;

using testing::FixedClock;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kSecret[] = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

// Answers requests from a script, in order, and remembers what was sent.
class ScriptedTransport : public HttpTransport {
 public:
  Result<HttpResponse> Send(const HttpRequest& request) override {
    sent.push_back(request);
    if (script.empty()) return Status::Error("script exhausted");
    Result<HttpResponse> next = std::move(script.front());
    script.pop_front();
    return next;
  }
  void Answer(long status, std::string body, HttpHeaders headers = {}) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    script.emplace_back(std::move(r));
  }
  void Fail(std::string text) { script.emplace_back(Status::Unavailable(std::move(text))); }

  std::deque<Result<HttpResponse>> script;
  std::vector<HttpRequest> sent;
};

std::string Header(const HttpRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "<absent>";
}

std::string ErrorXml(std::string_view code, std::string_view message) {
  return fmt::format("<?xml version=\"1.0\"?><Error><Code>{}</Code><Message>{}</Message></Error>",
                     code, message);
}

std::string Repeat(std::string_view text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

std::string Page(std::vector<std::pair<std::string, std::string>> objects, std::string next = "") {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>b</Name>";
  for (const auto& [key, modified] : objects) {
    xml += fmt::format("<Contents><Key>{}</Key><LastModified>{}</LastModified></Contents>", key,
                       modified);
  }
  xml += fmt::format("<IsTruncated>{}</IsTruncated>", next.empty() ? "false" : "true");
  if (!next.empty()) xml += "<NextContinuationToken>" + next + "</NextContinuationToken>";
  return xml + "</ListBucketResult>";
}

class S3ClientTest : public ::testing::Test {
 protected:
  std::unique_ptr<S3Client> Client(std::string endpoint = "", std::string region = "us-east-1",
                                   std::function<bool()> abort_if = nullptr) {
    S3ClientOptions options;
    options.abort_if = std::move(abort_if);
    options.region = std::move(region);
    options.credentials = {"AKIAIOSFODNN7EXAMPLE", kSecret};
    options.endpoint_url = std::move(endpoint);
    options.transport = &transport_;
    options.clock = &clock_;
    options.sleeper = &sleeper_;
    options.random = [this] { return random_; };
    Result<std::unique_ptr<S3Client>> client = S3Client::Create(std::move(options));
    EXPECT_TRUE(client.ok()) << client.status().message();
    return client.ok() ? std::move(client).value() : nullptr;
  }

  ScriptedTransport transport_;
  FixedClock clock_{Time::FromUnix(1369353600, 0, 3600)};  // 2013-05-24Z
  RecordingSleeper sleeper_;
  double random_ = 0.5;
};

TEST_F(S3ClientTest, AddressesTheBucketVirtualHostedOrPathStyle) {
  struct Case {
    const char* endpoint;
    const char* region;
    const char* bucket;
    const char* url;
    const char* host;
  };
  const Case kCases[] = {
      {"", "eu-west-1", "logs", "https://logs.s3.eu-west-1.amazonaws.com/a%20b/c%2B%3D.log",
       "logs.s3.eu-west-1.amazonaws.com"},
      {"", "cn-north-1", "logs", "https://logs.s3.cn-north-1.amazonaws.com.cn/a%20b/c%2B%3D.log",
       "logs.s3.cn-north-1.amazonaws.com.cn"},
      // A dotted name would not match the wildcard certificate: path-style.
      {"", "us-east-1", "my.logs", "https://s3.us-east-1.amazonaws.com/my.logs/a%20b/c%2B%3D.log",
       "s3.us-east-1.amazonaws.com"},
      {"http://127.0.0.1:4568", "us-east-1", "logs", "http://127.0.0.1:4568/logs/a%20b/c%2B%3D.log",
       "127.0.0.1:4568"},
      {"https://store.example:9000/base/", "us-east-1", "logs",
       "https://store.example:9000/base/logs/a%20b/c%2B%3D.log", "store.example:9000"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    transport_.sent.clear();
    transport_.Answer(200, "body");
    Result<std::string> body =
        testing::GetWholeObject(*Client(c.endpoint, c.region), c.bucket, "a b/c+=.log");
    ASSERT_TRUE(body.ok()) << body.status().message();
    EXPECT_EQ(*body, "body");
    ASSERT_EQ(transport_.sent.size(), 1u);
    const HttpRequest& r = transport_.sent[0];
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.url, c.url);
    EXPECT_EQ(Header(r, "Host"), c.host);
    EXPECT_EQ(Header(r, "x-amz-date"), "20130524T000000Z");
    EXPECT_EQ(Header(r, "x-amz-content-sha256"), kEmptyPayloadSha256);
    EXPECT_THAT(Header(r, "Authorization"),
                StartsWith(fmt::format("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/"
                                       "{}/s3/aws4_request,SignedHeaders=host;x-amz-content-sha256;"
                                       "x-amz-date,Signature=",
                                       c.region)));
  }
}

TEST_F(S3ClientTest, SignatureCoversTheRequestAsSent) {
  transport_.Answer(200, "");
  ASSERT_TRUE(Client()->PutObject("logs", "k", "Welcome to Amazon S3.").ok());
  const HttpRequest& r = transport_.sent.at(0);
  EXPECT_EQ(Header(r, "x-amz-content-sha256"),
            "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
  SigningRequest again{"PUT",
                       "/k",
                       {},
                       {{"Host", "logs.s3.us-east-1.amazonaws.com"},
                        {"x-amz-content-sha256", Header(r, "x-amz-content-sha256")},
                        {"x-amz-date", "20130524T000000Z"}},
                       Header(r, "x-amz-content-sha256")};
  EXPECT_EQ(Header(r, "Authorization"),
            SignV4(again, {"AKIAIOSFODNN7EXAMPLE", kSecret}, "us-east-1", "s3", "20130524T000000Z")
                .authorization);
  EXPECT_EQ(r.body, "Welcome to Amazon S3.");
}

TEST_F(S3ClientTest, ListingGivesOnePageAndTheTokenForTheNext) {
  transport_.Answer(200, Page({{"a", "2024-03-05T10:00:00.000Z"}}, "tok/1+="),
                    {{"Date", "Tue, 05 Mar 2024 13:07:09 GMT"}});
  transport_.Answer(200, Page({{"b &amp; c", "2024-03-05T10:00:01.500Z"}}, "tok2"),
                    {{"Date", "Tue, 05 Mar 2024 13:09:00 GMT"}});
  transport_.Answer(200, Page({{"d", "2024-03-05T10:00:02Z"}}));
  auto client = Client("http://127.0.0.1:4568");

  Result<ListedPage> first = client->ListObjectsV2("logs");
  ASSERT_TRUE(first.ok()) << first.status().message();
  ASSERT_EQ(first->objects.size(), 1u);
  EXPECT_EQ(first->objects[0].name, "a");
  EXPECT_FALSE(first->next_marker.empty());  // truncated
  EXPECT_EQ(first->next_marker, "tok/1+=");
  ASSERT_TRUE(first->service_date.has_value());
  EXPECT_EQ(*first->service_date, Time::FromUnix(1709644029, 0));

  Result<ListedPage> second = client->ListObjectsV2("logs", first->next_marker);
  ASSERT_TRUE(second.ok()) << second.status().message();
  ASSERT_EQ(second->objects.size(), 1u);
  EXPECT_EQ(second->objects[0].name, "b & c");
  EXPECT_EQ(second->objects[0].last_modified, Time::FromUnix(1709632801, 500000000));
  EXPECT_EQ(second->next_marker, "tok2");
  EXPECT_EQ(*second->service_date, Time::FromUnix(1709644140, 0));  // each page's own

  Result<ListedPage> last = client->ListObjectsV2("logs", "tok2");
  ASSERT_TRUE(last.ok()) << last.status().message();
  ASSERT_EQ(last->objects.size(), 1u);
  EXPECT_EQ(last->objects[0].name, "d");
  EXPECT_EQ(last->next_marker, "");  // not truncated
  EXPECT_FALSE(last->service_date.has_value());

  ASSERT_EQ(transport_.sent.size(), 3u);
  EXPECT_EQ(transport_.sent[0].url, "http://127.0.0.1:4568/logs?list-type=2");
  EXPECT_EQ(transport_.sent[1].url,
            "http://127.0.0.1:4568/logs?continuation-token=tok%2F1%2B%3D&list-type=2");
  EXPECT_EQ(transport_.sent[2].url,
            "http://127.0.0.1:4568/logs?continuation-token=tok2&list-type=2");
}

TEST_F(S3ClientTest, ListingWithoutDateOrWithBrokenPagesFails) {
  transport_.Answer(200, Page({}), {{"Date", "yesterday"}});
  Result<ListedPage> listing = Client()->ListObjectsV2("logs");
  ASSERT_TRUE(listing.ok()) << listing.status().message();
  EXPECT_FALSE(listing->service_date.has_value());
  EXPECT_TRUE(listing->objects.empty());
  EXPECT_TRUE(listing->next_marker.empty());  // not truncated

  struct Case {
    std::string token;  // the token the page was asked with
    std::string body;
  };
  const Case kBroken[] = {
      {"", "<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>"},  // no token
      // The same token again would ask for the same page for ever.
      {"t1",
       "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>t1"
       "</NextContinuationToken></ListBucketResult>"},
      {"", "not xml"},
      {"", "<!DOCTYPE html><html><body>Please log in</body></html>"},
      {"",
       "<ListBucketResult><Contents><Key>a</Key><LastModified>soon</LastModified></Contents>"
       "</ListBucketResult>"},
      // Past the bounds of a listing answer.
      {"", "<ListBucketResult>" + Repeat("<a>", 100) + Repeat("</a>", 100) + "</ListBucketResult>"},
      {"", "<ListBucketResult>" + Repeat("<a/>", 50'001) + "</ListBucketResult>"},
      {"", "<ListBucketResult><Name>" + std::string(kMaxListingBytes, 'n') +
               "</Name></ListBucketResult>"},
  };
  for (const Case& c : kBroken) {
    SCOPED_TRACE(c.body.substr(0, 100));
    transport_.sent.clear();
    transport_.Answer(200, c.body);
    Result<ListedPage> page = Client()->ListObjectsV2("logs", c.token);
    ASSERT_FALSE(page.ok());
    // The store's nonsense, which may pass; asked once, as the answer came.
    EXPECT_EQ(page.status().code(), Status::Code::kUnavailable) << page.status().message();
    EXPECT_THAT(page.status().message(), StartsWith("ListObjectsV2 on bucket logs: "));
    EXPECT_EQ(transport_.sent.size(), 1u);
  }
}

// What the transport reads of a listing answer is bounded, and a body cut
// there is refused with the reason.
TEST_F(S3ClientTest, ListingAnswersAreReadWithinTheirBound) {
  transport_.Answer(200, Page({}));
  ASSERT_TRUE(Client()->ListObjectsV2("logs").ok());
  ASSERT_EQ(transport_.sent.size(), 1u);
  EXPECT_EQ(transport_.sent[0].max_body_bytes, kMaxListingBytes);
  EXPECT_TRUE(transport_.sent[0].cut_long_body);

  HttpResponse cut;
  cut.status = 200;
  cut.body = Page({{"a", "2024-03-05T10:00:00.000Z"}});
  cut.body_truncated = true;
  transport_.script.emplace_back(std::move(cut));
  Result<ListedPage> page = Client()->ListObjectsV2("logs");
  ASSERT_FALSE(page.ok());
  EXPECT_TRUE(page.status().IsUnavailable());
  EXPECT_EQ(page.status().message(),
            "ListObjectsV2 on bucket logs: the answer is not a listing: it is longer than "
            "8388608 bytes");

  // A download is not a listing: its cap stays the transport's.
  transport_.Answer(200, "content");
  ASSERT_TRUE(testing::GetWholeObject(*Client(), "logs", "k").ok());
  EXPECT_FALSE(transport_.sent.back().cut_long_body);
  EXPECT_EQ(transport_.sent.back().max_body_bytes, kDefaultMaxBodyBytes);
}

TEST_F(S3ClientTest, RetriesTransientFailuresWithJitteredBackoff) {
  transport_.Fail("connection refused");
  transport_.Answer(503, ErrorXml("SlowDown", "Please reduce your request rate."));
  transport_.Answer(400, ErrorXml("RequestTimeout", "idle"));
  transport_.Answer(200, "content");
  Result<std::string> body = testing::GetWholeObject(*Client(), "logs", "k");
  ASSERT_TRUE(body.ok()) << body.status().message();
  EXPECT_EQ(*body, "content");
  EXPECT_EQ(transport_.sent.size(), 4u);
  using std::chrono::milliseconds;
  EXPECT_EQ(sleeper_.waits, (std::vector<std::chrono::nanoseconds>{
                                milliseconds(500), milliseconds(1000), milliseconds(2000)}));
}

TEST_F(S3ClientTest, GivesUpAfterThreeRetriesAndCapsTheWait) {
  random_ = 1.0;
  for (int i = 0; i < 5; ++i) transport_.Answer(500, ErrorXml("InternalError", "oops"));
  Result<std::string> body = testing::GetWholeObject(*Client(), "logs", "k");
  ASSERT_FALSE(body.ok());
  EXPECT_TRUE(body.status().IsUnavailable());
  EXPECT_THAT(body.status().message(), HasSubstr("InternalError"));
  EXPECT_THAT(body.status().message(), HasSubstr("after 4 attempts"));
  EXPECT_EQ(transport_.sent.size(), 4u);
  ASSERT_EQ(sleeper_.waits.size(), 3u);
  EXPECT_EQ(sleeper_.waits[2], std::chrono::seconds(4));
  for (auto w : sleeper_.waits) EXPECT_LE(w, kS3BackoffCap);
}

// The client's abort_if bounds a caller's whole wait: once it holds, no
// further attempt is made and the failure stays transient.
TEST_F(S3ClientTest, TheClientsAbortEndsItsRetries) {
  for (int i = 0; i < 4; ++i) transport_.Answer(503, ErrorXml("SlowDown", "busy"));
  // A real transport would abandon the attempt too; this one answers it.
  auto client = Client("", "us-east-1", [] { return true; });
  Result<ListedPage> page = client->ListObjectsV2("logs");
  ASSERT_FALSE(page.ok());
  EXPECT_TRUE(page.status().IsUnavailable());
  EXPECT_EQ(transport_.sent.size(), 1u);
  EXPECT_TRUE(sleeper_.waits.empty());
  ASSERT_EQ(transport_.sent.size(), 1u);
  // The transport asks it too, so that a request in flight is abandoned.
  ASSERT_TRUE(transport_.sent[0].abort_if);
  EXPECT_TRUE(transport_.sent[0].abort_if());
}

TEST_F(S3ClientTest, ClientErrorsAreNotRetried) {
  struct Case {
    long status;
    const char* code;
    bool not_found;
  };
  const Case kCases[] = {
      {403, "AccessDenied", false}, {404, "NoSuchKey", true}, {400, "InvalidArgument", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    transport_.sent.clear();
    transport_.Answer(c.status, ErrorXml(c.code, "no"));
    Result<std::string> body = testing::GetWholeObject(*Client(), "logs", "dir/k");
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.status().IsNotFound(), c.not_found);
    EXPECT_THAT(
        body.status().message(),
        HasSubstr(fmt::format("GetObject of dir/k in bucket logs failed: HTTP {}", c.status)));
    EXPECT_THAT(body.status().message(), HasSubstr(c.code));
    EXPECT_EQ(transport_.sent.size(), 1u);
  }
  EXPECT_TRUE(sleeper_.waits.empty());
}

// What the pass does with a failed request is read from the Status code.
TEST_F(S3ClientTest, FailuresCarryTheirClass) {
  using Code = Status::Code;
  enum Operation { kGet, kList };
  struct Case {
    Operation op;
    long status;
    const char* error_code;  // "": no error document
    Code want;
    size_t attempts;
  };
  const Case kCases[] = {
      // Missing: passed over.
      {kGet, 404, "NoSuchKey", Code::kNotFound, 1},
      {kList, 404, "NoSuchBucket", Code::kNotFound, 1},
      // Transient, after the retries.
      {kGet, 500, "InternalError", Code::kUnavailable, 4},
      {kGet, 503, "SlowDown", Code::kUnavailable, 4},
      {kGet, 408, "", Code::kUnavailable, 4},
      {kGet, 429, "", Code::kUnavailable, 4},
      {kGet, 400, "RequestTimeout", Code::kUnavailable, 4},
      {kList, 503, "", Code::kUnavailable, 4},
      // About this one object: it is skipped, the pass goes on.
      {kGet, 403, "AccessDenied", Code::kPermanent, 1},
      {kGet, 403, "InvalidObjectState", Code::kPermanent, 1},
      {kGet, 400, "InvalidArgument", Code::kPermanent, 1},
      {kGet, 416, "InvalidRange", Code::kPermanent, 1},
      // About the credentials, the signature or the account: never one object's fault.
      {kGet, 403, "InvalidAccessKeyId", Code::kError, 1},
      {kGet, 403, "SignatureDoesNotMatch", Code::kError, 1},
      {kGet, 400, "ExpiredToken", Code::kError, 1},
      {kGet, 400, "InvalidToken", Code::kError, 1},
      {kGet, 400, "TokenRefreshRequired", Code::kError, 1},
      {kGet, 403, "AllAccessDisabled", Code::kError, 1},
      {kGet, 403, "AccountProblem", Code::kError, 1},
      {kGet, 403, "RequestTimeTooSkewed", Code::kError, 1},
      {kGet, 400, "AuthorizationHeaderMalformed", Code::kError, 1},
      {kGet, 401, "", Code::kError, 1},
      // A listing is not about one object: its refusals stop the pass.
      {kList, 403, "AccessDenied", Code::kError, 1},
      {kList, 400, "InvalidArgument", Code::kError, 1},
      {kList, 409, "", Code::kError, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.op == kGet ? "GetObject" : "ListObjectsV2", c.status,
                             c.error_code));
    transport_.sent.clear();
    transport_.script.clear();
    for (int i = 0; i < 5; ++i) {
      transport_.Answer(c.status, *c.error_code ? ErrorXml(c.error_code, "no") : "");
    }
    auto client = Client();
    const Status status = c.op == kGet ? testing::GetWholeObject(*client, "logs", "k").status()
                                       : client->ListObjectsV2("logs").status();
    EXPECT_EQ(status.code(), c.want) << status.message();
    EXPECT_EQ(transport_.sent.size(), c.attempts);
  }
}

TEST_F(S3ClientTest, TransportFailuresKeepTheTransportsClass) {
  // A failure the transport calls transient is tried again; one it calls
  // hopeless (e.g. a certificate that does not verify) is not.
  for (int i = 0; i < 4; ++i) transport_.Fail("request to https://x failed: timeout");
  Status busy = testing::GetWholeObject(*Client(), "logs", "k").status();
  EXPECT_EQ(busy.code(), Status::Code::kUnavailable);
  EXPECT_THAT(busy.message(), HasSubstr("(after 4 attempts)"));
  EXPECT_EQ(transport_.sent.size(), 4u);

  transport_.sent.clear();
  transport_.script.emplace_back(Status::Error("request to https://x failed: bad certificate"));
  Status hopeless = testing::GetWholeObject(*Client(), "logs", "k").status();
  EXPECT_EQ(hopeless.code(), Status::Code::kError);
  EXPECT_EQ(hopeless.message(),
            "GetObject of k in bucket logs failed: request to https://x failed: bad certificate");
  EXPECT_EQ(transport_.sent.size(), 1u);
}

TEST_F(S3ClientTest, NoErrorTextCarriesTheSecret) {
  // The service may echo what it got (a signature mismatch names the string
  // to sign); the client adds nothing of the credentials.
  transport_.Answer(403, ErrorXml("SignatureDoesNotMatch", "check your key"));
  for (int i = 0; i < 4; ++i) transport_.Fail("request to https://x failed: timeout");
  transport_.Answer(200,
                    "<ListBucketResult><Contents><Key>k</Key><LastModified>x</LastModified>"
                    "</Contents></ListBucketResult>");
  std::vector<Status> failures;
  failures.push_back(testing::GetWholeObject(*Client(), "logs", "k").status());
  failures.push_back(testing::GetWholeObject(*Client(), "logs", "k").status());
  failures.push_back(Client()->ListObjectsV2("logs").status());
  for (const Status& s : failures) {
    EXPECT_FALSE(s.ok());
    EXPECT_THAT(s.message(), Not(HasSubstr(kSecret)));
  }
  for (const HttpRequest& r : transport_.sent) EXPECT_THAT(r.url, Not(HasSubstr("EXAMPLEKEY")));
}

TEST(S3ClientCreate, RejectsUnusableSettings) {
  struct Case {
    const char* region;
    const char* key;
    const char* endpoint;
  };
  const Case kCases[] = {{"", "AK", ""},
                         {"us-east-1", "", ""},
                         {"us-east-1", "AK", "127.0.0.1:4568"},
                         {"us-east-1", "AK", "ftp://127.0.0.1"},
                         {"us-east-1", "AK", "http://"},
                         {"us-east-1", "AK", "http://u:p@host"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.endpoint);
    S3ClientOptions options;
    options.region = c.region;
    options.credentials = {c.key, kSecret};
    options.endpoint_url = c.endpoint;
    Result<std::unique_ptr<S3Client>> client =
        S3Client::Create(testing::OnHostClock(std::move(options)));
    ASSERT_FALSE(client.ok());
    EXPECT_THAT(client.status().message(), Not(HasSubstr(kSecret)));
  }
}

TEST(S3Endpoint, ServiceSpecificSettingComesFirst) {
  struct Case {
    const char* s3;  // nullptr: unset
    const char* general;
    const char* want;
  };
  const Case kCases[] = {{nullptr, nullptr, ""},
                         {nullptr, "http://general", "http://general"},
                         {"http://s3", "http://general", "http://s3"},
                         {"", "http://general", "http://general"}};
  for (const Case& c : kCases) {
    std::map<std::string, std::string> env;
    if (c.s3) env["AWS_ENDPOINT_URL_S3"] = c.s3;
    if (c.general) env["AWS_ENDPOINT_URL"] = c.general;
    EXPECT_EQ(S3EndpointFromEnvironment(FixedEnvironment(env)), c.want);
  }
}

}  // namespace
}  // namespace kestrel

namespace kestrel {
namespace {

// The client against the local S3 server the test harness starts.
class S3ClientAgainstServer : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* endpoint = getenv("KR_S3_ENDPOINT");
    if (!endpoint || !*endpoint) GTEST_SKIP() << "KR_S3_ENDPOINT is not set";
    S3ClientOptions options;
    options.region = "us-east-1";
    options.credentials = {"S3RVER", "S3RVER"};
    options.endpoint_url = endpoint;
    Result<std::unique_ptr<S3Client>> client =
        S3Client::Create(testing::OnHostClock(std::move(options)));
    ASSERT_TRUE(client.ok()) << client.status().message();
    client_ = std::move(client).value();
    bucket_ = fmt::format("client-test-{}", getpid());
    ASSERT_TRUE(client_->CreateBucket(bucket_).ok());
  }

  std::unique_ptr<S3Client> client_;
  std::string bucket_;
};

TEST_F(S3ClientAgainstServer, AwkwardKeysRoundTrip) {
  const std::vector<std::string> keys = {"plain.log",
                                         "with space.log",
                                         "plus+sign.log",
                                         "equals=sign.log",
                                         "caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC.log",
                                         "deep/er/path/x.log",
                                         "tilde~and&amp.log"};
  for (const std::string& key : keys) {
    ASSERT_TRUE(client_->PutObject(bucket_, key, "CEF:1|" + key).ok()) << key;
  }
  Result<ListedPage> listing = client_->ListObjectsV2(bucket_);
  ASSERT_TRUE(listing.ok()) << listing.status().message();
  EXPECT_TRUE(listing->next_marker.empty());  // not truncated
  std::vector<std::string> listed;
  for (const ObjectVersion& o : listing->objects) listed.push_back(o.name);
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(listed, sorted);
  EXPECT_TRUE(listing->service_date.has_value());
  for (const std::string& key : keys) {
    Result<std::string> body = testing::GetWholeObject(*client_, bucket_, key);
    ASSERT_TRUE(body.ok()) << body.status().message();
    EXPECT_EQ(*body, "CEF:1|" + key);
  }
  Result<std::string> missing = testing::GetWholeObject(*client_, bucket_, "nope");
  EXPECT_TRUE(missing.status().IsNotFound()) << missing.status().message();
}

}  // namespace
}  // namespace kestrel
