// The Azure Blob Storage client: creation checks, the service error text,
// the retry schedule and the failure classes (against a scripted server),
// and a round trip through the storage emulator.
#include "store/azure_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/fakes.h"
#include "support/fault_http_server.h"
#include "support/store_clients.h"
#include "support/whole_body.h"

namespace kestrel {
namespace {

using testing::CannedAnswer;
using ::testing::ElementsAre;
using testing::FaultHttpServer;
using testing::FixedClock;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The storage emulator's published development key.
constexpr char kDevKey[] =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
constexpr char kDevAccount[] = "devstoreaccount1";
// A made-up key for the scripted server; no error text may ever show it.
constexpr char kSecretKey[] = "c2PwerY1RFklhO1qv0CviO1qDyNsf7myk18=";

// Records each requested wait as whole seconds, truncated by duration_cast, so the retry schedule
// can be checked without really waiting; a wait of 5.9 s would be stored as 5.
class RecordingSleeper : public Sleeper {
 public:
  void Sleep(std::chrono::nanoseconds d) override {
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  }
  // Waits in call order. In the fixture this one sleeper serves every client a test makes, so it
  // collects waits across loop cases unless a test clears it.
  std::vector<long> waits;
};

// The account name is checked before the key. A name of 3 or of 24 characters passes, while 2 or
// 25 fails, and so do capitals and a hyphen. "MyStorage" with an empty key still gets the name
// text. The base64 error reports byte 3, which is the index of the space in "not base64!".
TEST(AzureBlobClientCreate, ChecksNameThenKeyWithTheirTexts) {
  const std::string kNameText =
      "azure: account name is not valid: it must be between 3 and 24 characters, and only may "
      "contain numbers and lowercase letters: ";
  struct Case {
    std::string name;
    std::string key;
    // An empty error means Create must succeed; any other text is the exact message it must fail
    // with.
    std::string error;  // empty: created
  };
  const Case kCases[] = {
      {"mystorage01", kSecretKey, ""},
      {"abc", kSecretKey, ""},
      {std::string(24, 'a'), kSecretKey, ""},
      {"MyStorage", kSecretKey, kNameText + "MyStorage"},
      {"ab", kSecretKey, kNameText + "ab"},
      {std::string(25, 'a'), kSecretKey, kNameText + std::string(25, 'a')},
      {"my-storage", kSecretKey, kNameText + "my-storage"},
      {"MyStorage", "", kNameText + "MyStorage"},  // the name is tested first
      {"mystorage", "", "azure: account key required"},
      {"mystorage", "not base64!",
       "azure: malformed storage account key: illegal base64 data at input byte 3"},
  };
  for (const Case& c : kCases) {
    auto client = AzureBlobClient::Create(c.name, c.key, testing::HostAzureOptions());
    if (c.error.empty()) {
      EXPECT_TRUE(client.ok()) << c.name << ": " << client.status().message();
    } else {
      // ASSERT stops the whole test at the first name that is wrongly accepted, so later cases are
      // not reported.
      ASSERT_FALSE(client.ok()) << c.name;
      EXPECT_EQ(client.status().message(), c.error);
    }
  }
}

// Create picks the endpoint from the account name alone. The emulator account goes to the local
// emulator address with the account as a path prefix; any other account gets its own https host
// under the public blob domain.
TEST(AzureBlobClientCreate, EmulatorAccountGoesToTheLocalEmulatorOthersToThePublicCloud) {
  auto dev = AzureBlobClient::Create(kDevAccount, kDevKey, testing::HostAzureOptions());
  ASSERT_TRUE(dev.ok());
  EXPECT_EQ((*dev)->endpoint(), "http://127.0.0.1:10000/devstoreaccount1");
  auto other = AzureBlobClient::Create("mystorage01", kSecretKey, testing::HostAzureOptions());
  ASSERT_TRUE(other.ok());
  EXPECT_EQ((*other)->endpoint(), "https://mystorage01.blob.core.windows.net");
}

// A client of the scripted server with a recorded, instant sleeper.
class ScriptedClientTest : public ::testing::Test {
 protected:
  // Points the client at the scripted server with the account as the path prefix, so every request
  // target begins "/mystorage01". The fixture's sleeper and fixed clock are shared by every client
  // this test makes, which fixes x-ms-date and lets waits pile up in sleeper_.
  std::unique_ptr<AzureBlobClient> NewClient() {
    AzureClientOptions options;
    options.endpoint = server_.url() + "/mystorage01";
    options.sleeper = &sleeper_;
    options.clock = &clock_;
    auto client = AzureBlobClient::Create("mystorage01", kSecretKey, testing::OnHostClock(options));
    EXPECT_TRUE(client.ok());
    return std::move(client).value();
  }

  // Builds the smallest listing the client accepts: one Blob element per name, each with the same
  // fixed Last-Modified, and a NextMarker. An empty marker marks the last page. The Date header is
  // what becomes the page's service_date.
  static CannedAnswer Listing(std::vector<std::string> names, std::string next_marker) {
    std::string body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><EnumerationResults "
        "ContainerName=\"logs\"><Blobs>";
    for (const std::string& name : names) {
      body += "<Blob><Name>" + name +
              "</Name><Properties><Last-Modified>Tue, 05 Mar 2024 13:07:09 "
              "GMT</Last-Modified></Properties></Blob>";
    }
    body += "</Blobs><NextMarker>" + next_marker + "</NextMarker></EnumerationResults>";
    return CannedAnswer{200, "OK", {{"Date", "Tue, 05 Mar 2024 13:08:00 GMT"}}, body};
  }

  FaultHttpServer server_;
  RecordingSleeper sleeper_;
  // The fixed time, Unix second 1709644029, is what the x-ms-date header below formats in RFC 1123
  // form, and so what the signature covers.
  FixedClock clock_{Time::FromUnix(1709644029, 0)};  // 2024-03-05T13:07:09Z
};

// A listing without a marker sends exactly restype, comp and maxresults. It carries the API
// version header, the date from the fixed clock and a SharedKey Authorization naming the account.
// The response's Last-Modified and Date texts come back as parsed times.
TEST_F(ScriptedClientTest, ListingRequestIsSignedWithVersionAndOnlyThreeParameters) {
  server_.Script({Listing({"a.log"}, "")});
  auto client = NewClient();
  Result<ListedPage> page = client->ListBlobs("logs");
  ASSERT_TRUE(page.ok()) << page.status().message();
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/mystorage01/logs?restype=container&comp=list&maxresults=1000");
  EXPECT_EQ(r.Header("x-ms-version"), "2018-03-28");
  EXPECT_EQ(r.Header("x-ms-date"), "Tue, 05 Mar 2024 13:07:09 GMT");
  EXPECT_THAT(r.Header("User-Agent"), ::testing::EndsWith(" blob"));
  EXPECT_THAT(r.Header("Authorization"), StartsWith("SharedKey mystorage01:"));
  EXPECT_EQ(r.Header("Accept-Encoding"), "gzip");
  // The signature is derived from the key, but the key text itself must never travel in any
  // header.
  for (const auto& [name, value] : r.headers) EXPECT_THAT(value, Not(HasSubstr(kSecretKey)));
  ASSERT_EQ(page->objects.size(), 1u);
  EXPECT_EQ(page->objects[0].name, "a.log");
  EXPECT_EQ(FormatRFC3339(page->objects[0].last_modified), "2024-03-05T13:07:09Z");
  // service_date comes from the response's Date header, not from any blob, so it can differ from
  // the blob times.
  EXPECT_EQ(FormatRFC3339(*page->service_date), "2024-03-05T13:08:00Z");
  EXPECT_EQ(page->next_marker, "");
}

// The marker is percent-escaped before it goes into the query. "2!72!MDAw a+b" becomes
// "2%2172%21MDAw%20a%2Bb": each '!' is %21, the space is %20 and '+' is %2B. An unescaped '+'
// would be read back as a space by the service.
TEST_F(ScriptedClientTest, MarkerAsksForTheNextPage) {
  server_.Script({Listing({"b.log"}, "")});
  auto client = NewClient();
  Result<ListedPage> page = client->ListBlobs("logs", "2!72!MDAw a+b");
  ASSERT_TRUE(page.ok()) << page.status().message();
  EXPECT_EQ(server_.requests().at(0).target,
            "/mystorage01/logs?restype=container&comp=list&marker=2%2172%21MDAw%20a%2Bb&"
            "maxresults=1000");
}

// The error text always lists every field name, even when a value is empty. ErrorCode and
// ErrorMessage come from the error document, which here starts with a UTF-8 byte order mark the
// parser must skip. The times, request id and version come from the headers. With no document,
// ErrorCode falls back to the reason phrase; with no headers, those fields stay empty.
TEST_F(ScriptedClientTest, ServiceErrorTextIsFilledFromTheDocumentAndHeaders) {
  const std::string doc =
      "\xEF\xBB\xBF<?xml version=\"1.0\" "
      "encoding=\"utf-8\"?><Error><Code>InvalidQueryParameterValue"
      "</Code><Message>Value for one of the query parameters specified in the request URI is "
      "invalid.</Message><QueryParameterName>comp</QueryParameterName><QueryParameterValue>lst"
      "</QueryParameterValue><Reason /></Error>";
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Date", "Tue, 05 Mar 2024 13:08:00 GMT"},
      {"x-ms-request-id", "req-1"},
      {"x-ms-version", "2018-03-28"}};
  struct Case {
    CannedAnswer answer;
    std::string text;
  };
  const Case kCases[] = {
      {{400, "Value for one of the query parameters specified in the request URI is invalid.",
        headers, doc},
       "storage: service returned error: StatusCode=400, ErrorCode=InvalidQueryParameterValue, "
       "ErrorMessage=Value for one of the query parameters specified in the request URI is "
       "invalid., RequestInitiated=Tue, 05 Mar 2024 13:08:00 GMT, RequestId=req-1, API "
       "Version=2018-03-28, QueryParameterName=comp, QueryParameterValue=lst"},
      {{404, "The specified container does not exist.", headers, ""},
       "storage: service returned error: StatusCode=404, ErrorCode=The specified container does "
       "not exist., ErrorMessage=, RequestInitiated=Tue, 05 Mar 2024 13:08:00 GMT, "
       "RequestId=req-1, API Version=2018-03-28, QueryParameterName=, QueryParameterValue="},
      {{505, "HTTP Version Not Supported", {}, ""},
       "storage: service returned error: StatusCode=505, ErrorCode=HTTP Version Not Supported, "
       "ErrorMessage=, RequestInitiated=, RequestId=, API Version=, QueryParameterName=, "
       "QueryParameterValue="},
  };
  for (const Case& c : kCases) {
    server_.Script({c.answer});
    auto client = NewClient();
    Result<ListedPage> page = client->ListBlobs("logs");
    ASSERT_FALSE(page.ok());
    EXPECT_EQ(page.status().message(), c.text);
    // sleeper_ keeps its waits across cases, so an empty list at each step shows that none of 400,
    // 404 or 505 was waited on.
    EXPECT_TRUE(sleeper_.waits.empty()) << "status " << c.answer.status << " is not retried";
  }
  // One request per case, three in all, since no status here is retried.
  EXPECT_EQ(server_.requests().size(), std::size(kCases));
}

// For each retried status the fallback answers every request. The client makes 5 attempts and
// records the waits 5, 10, 20, 40 and 80 seconds, each double the last. The final message adds the
// attempt count before the service text of the last answer.
TEST_F(ScriptedClientTest, RetriedStatusesFollowTheScheduleAndGiveUpAfterFive) {
  for (int status : {408, 500, 502, 503, 504}) {
    sleeper_.waits.clear();
    // An empty script sends every request to the fallback answer, so no attempt can succeed.
    server_.Script({});
    server_.SetFallback(CannedAnswer{status, "Busy", {}, "<Error><Code>ServerBusy</Code></Error>"});
    // The server's request log keeps earlier iterations, so attempts are counted as a difference.
    const size_t before = server_.requests().size();
    auto client = NewClient();
    Result<ListedPage> page = client->ListBlobs("logs");
    ASSERT_FALSE(page.ok());
    EXPECT_EQ(server_.requests().size() - before, 5u) << status;
    EXPECT_THAT(sleeper_.waits, ElementsAre(5, 10, 20, 40, 80)) << status;
    EXPECT_THAT(page.status().message(), StartsWith("storage: request failed after 5 attempts: "));
    EXPECT_THAT(page.status().message(),
                HasSubstr(fmt::format("StatusCode={}, ErrorCode=ServerBusy", status)));
  }
}

// Two retried answers, then a listing: the third attempt succeeds after only the first two waits
// of the schedule.
TEST_F(ScriptedClientTest, RetriedStatusThenSuccessReturnsTheListing) {
  server_.Script({CannedAnswer{503, "Service Unavailable", {}, "busy"},
                  CannedAnswer{500, "Internal Server Error", {}, ""}, Listing({"a.log"}, "")});
  auto client = NewClient();
  Result<ListedPage> page = client->ListBlobs("logs");
  ASSERT_TRUE(page.ok()) << page.status().message();
  EXPECT_EQ(page->objects.size(), 1u);
  EXPECT_THAT(sleeper_.waits, ElementsAre(5, 10));
  EXPECT_EQ(server_.requests().size(), 3u);
}

// A 200 answer whose body is not a listing fails as Unavailable after a single request, with no
// wait. The limits are traced here. EnumerationResults plus 50 nested Blobs is 51 levels, more
// than 16. 50001 Blob elements plus their two parents pass 50000. kMaxListingBytes spaces plus the
// opening tags pass 8388608 bytes. A DOCTYPE is refused outright.
TEST_F(ScriptedClientTest, BodyThatIsNotAListingFails) {
  std::string nested, flat;
  for (int i = 0; i < 50; ++i) nested += "<Blobs>";
  for (int i = 0; i < 50'001; ++i) flat += "<Blob/>";
  struct Case {
    std::string body;
    std::string reason;  // after the common text
  };
  const Case kCases[] = {
      {"<html><body>proxy login</body></html>", "no EnumerationResults element"},
      {"<!DOCTYPE html><html><body>proxy login</body></html>",
       "it holds a document type declaration"},
      {"not xml at all", "No document element found"},
      {"", "No document element found"},
      {"<EnumerationResults>", "Start-end tags mismatch"},
      {"<EnumerationResults>" + nested, "it nests elements more than 16 deep"},
      {"<EnumerationResults><Blobs>" + flat, "it holds more than 50000 elements and attributes"},
      {"<EnumerationResults><Blobs>" + std::string(kMaxListingBytes, ' '),
       "it is longer than 8388608 bytes"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.reason);
    const size_t before = server_.requests().size();
    server_.Script({CannedAnswer{200, "OK", {}, c.body}});
    auto client = NewClient();
    Result<ListedPage> page = client->ListBlobs("logs");
    ASSERT_FALSE(page.ok());
    // The store's nonsense, which may pass; asked once, as the answer came.
    EXPECT_TRUE(page.status().IsUnavailable());
    EXPECT_EQ(page.status().message(),
              "storage: the answer (status 200) is not a blob listing: " + c.reason);
    // The bad body is never asked for again, unlike the retried statuses.
    EXPECT_EQ(server_.requests().size() - before, 1u);
  }
  // Checked once after the loop because the fixture's sleeper spans every case.
  EXPECT_TRUE(sleeper_.waits.empty());
}

// The script is consumed in order, one answer per request. The body keeps its NUL byte, all 3
// bytes of it. The blob path escapes the space but keeps '/'. A 404 is NotFound, with its code
// taken from the document. A 403 with no body is not NotFound, and its ErrorCode falls back to the
// reason phrase. A 304 is no service error and gets its own text.
TEST_F(ScriptedClientTest, GetBlobStatuses) {
  server_.Script({CannedAnswer{200, "OK", {}, std::string("a\0b", 3)},
                  CannedAnswer{404,
                               "The specified blob does not exist.",
                               {},
                               "<Error><Code>BlobNotFound</Code><Message>gone</Message></Error>"},
                  CannedAnswer{403, "Forbidden", {}, ""},
                  CannedAnswer{304, "Not Modified", {}, ""}});
  auto client = NewClient();
  Result<std::string> ok = testing::GetWholeBlob(*client, "logs", "dir/a b.log");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, std::string("a\0b", 3));
  EXPECT_EQ(server_.requests().at(0).target, "/mystorage01/logs/dir/a%20b.log");
  Result<std::string> missing = testing::GetWholeBlob(*client, "logs", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.status().IsNotFound());
  EXPECT_THAT(missing.status().message(), HasSubstr("StatusCode=404, ErrorCode=BlobNotFound"));
  Result<std::string> forbidden = testing::GetWholeBlob(*client, "logs", "x");
  ASSERT_FALSE(forbidden.ok());
  EXPECT_FALSE(forbidden.status().IsNotFound());
  EXPECT_THAT(forbidden.status().message(), HasSubstr("StatusCode=403, ErrorCode=Forbidden"));
  Result<std::string> odd = testing::GetWholeBlob(*client, "logs", "x");
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.status().message(), "storage: unexpected answer to Get Blob: status 304");
}

// What the pass does with a failed request is read from the Status code.
TEST_F(ScriptedClientTest, FailuresCarryTheirClass) {
  using Code = Status::Code;
  enum Operation { kGet, kList };
  struct Case {
    Operation op;
    int status;
    const char* error_code;  // "": no error document
    Code want;
    // How many requests the server must see: 5 for the retried statuses, 1 for all others.
    size_t attempts;
  };
  const Case kCases[] = {
      // Missing: passed over.
      {kGet, 404, "BlobNotFound", Code::kNotFound, 1},
      {kGet, 404, "ContainerNotFound", Code::kNotFound, 1},
      {kList, 404, "ContainerNotFound", Code::kNotFound, 1},
      // Transient: the retried statuses after five attempts, the others at once.
      {kGet, 503, "ServerBusy", Code::kUnavailable, 5},
      {kGet, 408, "", Code::kUnavailable, 5},
      {kList, 500, "InternalError", Code::kUnavailable, 5},
      {kGet, 429, "", Code::kUnavailable, 1},
      {kGet, 501, "", Code::kUnavailable, 1},
      // About this one blob: it is skipped, the pass goes on.
      {kGet, 409, "BlobArchived", Code::kPermanent, 1},
      {kGet, 409, "", Code::kPermanent, 1},
      {kGet, 403, "", Code::kPermanent, 1},
      {kGet, 400, "InvalidRange", Code::kPermanent, 1},
      // About the credentials, the account or the container: never one blob's fault.
      {kGet, 403, "AuthenticationFailed", Code::kError, 1},
      {kGet, 403, "AuthorizationFailure", Code::kError, 1},
      {kGet, 403, "AuthorizationPermissionMismatch", Code::kError, 1},
      {kGet, 403, "InsufficientAccountPermissions", Code::kError, 1},
      {kGet, 403, "AccountIsDisabled", Code::kError, 1},
      {kGet, 400, "InvalidAuthenticationInfo", Code::kError, 1},
      {kGet, 409, "ContainerBeingDeleted", Code::kError, 1},
      {kGet, 401, "", Code::kError, 1},
      // A listing is not about one blob: its refusals stop the pass.
      {kList, 403, "", Code::kError, 1},
      {kList, 409, "ContainerDisabled", Code::kError, 1},
      {kList, 400, "InvalidQueryParameterValue", Code::kError, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(
        fmt::format("{} {} {}", c.op == kGet ? "GetBlob" : "ListBlobs", c.status, c.error_code));
    // The error document is sent only when error_code is non-empty. Otherwise the expected
    // ErrorCode is the reason phrase "Refused", as the expectation below checks.
    const std::string body =
        *c.error_code
            ? fmt::format("<Error><Code>{}</Code><Message>no</Message></Error>", c.error_code)
            : "";
    server_.Script({});
    server_.SetFallback(CannedAnswer{c.status, "Refused", {}, body});
    const size_t before = server_.requests().size();
    auto client = NewClient();
    const Status status = c.op == kGet ? testing::GetWholeBlob(*client, "logs", "a.log").status()
                                       : client->ListBlobs("logs").status();
    EXPECT_EQ(status.code(), c.want) << status.message();
    EXPECT_EQ(server_.requests().size() - before, c.attempts);
    // The text stays the service's, after the retries with the client's own prefix.
    EXPECT_THAT(status.message(),
                HasSubstr(fmt::format("storage: service returned error: StatusCode={}, "
                                      "ErrorCode={}",
                                      c.status, *c.error_code ? c.error_code : "Refused")));
  }
}

// A connection that is refused is retried on the same 5 attempts and 5 waits as a retried status.
// The message names the host it tried, but never the key. There is no fixture here, so a local
// sleeper is used.
TEST(AzureBlobClientTransport, ConnectionFailuresAreRetriedAndNeverShowTheKey) {
  RecordingSleeper sleeper;
  AzureClientOptions options;
  options.endpoint = "http://127.0.0.1:1/mystorage01";  // nothing listens on port 1
  options.sleeper = &sleeper;
  auto client = AzureBlobClient::Create("mystorage01", kSecretKey, testing::OnHostClock(options));
  ASSERT_TRUE(client.ok());
  Result<ListedPage> page = (*client)->ListBlobs("logs");
  ASSERT_FALSE(page.ok());
  EXPECT_THAT(sleeper.waits, ElementsAre(5, 10, 20, 40, 80));
  EXPECT_THAT(page.status().message(), StartsWith("storage: request failed after 5 attempts: "));
  EXPECT_THAT(page.status().message(), HasSubstr("127.0.0.1"));
  EXPECT_THAT(page.status().message(), Not(HasSubstr(kSecretKey)));
}

// Against the storage emulator, which checks every Shared Key signature.
class EmulatorTest : public ::testing::Test {
 protected:
  // Skips the whole test when KR_AZURITE_BLOB is unset or empty, and GTEST_SKIP in SetUp keeps the
  // body from running. The container name joins the lowercased test name and the process id. This
  // keeps tests and concurrent runs apart, since the blob service takes only lowercase container
  // names.
  void SetUp() override {
    const char* endpoint = std::getenv("KR_AZURITE_BLOB");
    if (!endpoint || !*endpoint) GTEST_SKIP() << "KR_AZURITE_BLOB is not set";
    AzureClientOptions options;
    options.endpoint = std::string(endpoint) + "/" + kDevAccount;
    auto client = AzureBlobClient::Create(kDevAccount, kDevKey, testing::OnHostClock(options));
    ASSERT_TRUE(client.ok());
    client_ = std::move(client).value();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    container_ = fmt::format("client-{}-{}", Lower(info->name()), getpid());
    ASSERT_TRUE(client_->CreateContainer(container_).ok());
  }
  static std::string Lower(std::string s) {
    // The cast to unsigned char keeps std::tolower defined for bytes above 127.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  std::unique_ptr<AzureBlobClient> client_;
  std::string container_;
};

// The names cover a slash, a space, a '+' and non-ASCII letters, each of which must survive
// signing, escaping and listing. ElementsAre checks order, and the service lists names in sorted
// order, which these three already follow.
TEST_F(EmulatorTest, PutListAndGetRoundTripWithAwkwardNames) {
  const std::vector<std::string> names = {"a.log", "dir/sub/b c+d.log", "ü-ñ.log"};
  for (const std::string& name : names) {
    ASSERT_TRUE(client_->PutBlob(container_, name, "CEF:1|" + name + "\n").ok()) << name;
  }
  Result<ListedPage> page = client_->ListBlobs(container_);
  ASSERT_TRUE(page.ok()) << page.status().message();
  std::vector<std::string> listed;
  for (const auto& blob : page->objects) listed.push_back(blob.name);
  EXPECT_THAT(listed, ElementsAre("a.log", "dir/sub/b c+d.log", "ü-ñ.log"));
  EXPECT_TRUE(page->service_date.has_value());
  EXPECT_TRUE(page->next_marker.empty());
  for (const std::string& name : names) {
    Result<std::string> body = testing::GetWholeBlob(*client_, container_, name);
    ASSERT_TRUE(body.ok()) << body.status().message();
    EXPECT_EQ(*body, "CEF:1|" + name + "\n");
  }
}

// The wrong key is valid base64, so Create accepts it and only the emulator's signature check
// refuses it. Both the listing and the download by that client are kError, never Permanent. A
// missing container or blob is NotFound, with the service's code in the text.
TEST_F(EmulatorTest, WrongKeyAndMissingThingsGiveServiceErrors) {
  AzureClientOptions options;
  // SetUp already skipped the test when this variable is unset, so getenv returns non-null here.
  options.endpoint = std::string(std::getenv("KR_AZURITE_BLOB")) + "/" + kDevAccount;
  auto wrong = AzureBlobClient::Create(kDevAccount, kSecretKey, testing::OnHostClock(options));
  ASSERT_TRUE(wrong.ok());
  Result<ListedPage> denied = (*wrong)->ListBlobs(container_);
  ASSERT_FALSE(denied.ok());
  EXPECT_THAT(denied.status().message(),
              StartsWith("storage: service returned error: StatusCode=403, "
                         "ErrorCode=AuthorizationFailure"));
  EXPECT_THAT(denied.status().message(), Not(HasSubstr(kSecretKey)));
  // A wrong key on one download is no fault of that blob.
  ASSERT_TRUE(client_->PutBlob(container_, "present.log", "CEF:1|x\n").ok());
  Result<std::string> refused = testing::GetWholeBlob(**wrong, container_, "present.log");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().code(), Status::Code::kError) << refused.status().message();
  EXPECT_EQ(denied.status().code(), Status::Code::kError);

  Result<ListedPage> no_container = client_->ListBlobs(container_ + "-absent");
  ASSERT_FALSE(no_container.ok());
  EXPECT_TRUE(no_container.status().IsNotFound());
  EXPECT_THAT(no_container.status().message(),
              StartsWith("storage: service returned error: StatusCode=404, "
                         "ErrorCode=ContainerNotFound"));
  Result<std::string> no_blob = testing::GetWholeBlob(*client_, container_, "absent.log");
  ASSERT_FALSE(no_blob.ok());
  EXPECT_TRUE(no_blob.status().IsNotFound());
  EXPECT_THAT(no_blob.status().message(), HasSubstr("ErrorCode=BlobNotFound"));
}

}  // namespace
}  // namespace kestrel
