// End to end: the real binary with each credential source, against the local
// S3 server and a storage emulator of the test's own over HTTPS with OAuth
// switched on, the token services faked in this process. Each source must
// bring a pass through (every record forwarded), never leave a secret in the
// log or on standard error, and a source that cannot work must stop start-up
// with one line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/encoding.h"
#include "base/http.h"
#include "base/trust_anchors.h"
#include "store/azure_client.h"
#include "support/config_yaml.h"
#include "support/daemon.h"
#include "support/local_s3.h"
#include "support/store_clients.h"
#include "support/syslog_receiver.h"
#include "support/token_services.h"

namespace kestrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

// Upper bound for every wait here: a first pass forwarding both objects, a daemon running to its
// exit, and the emulator starting to answer.
constexpr auto kTimeout = std::chrono::seconds(60);
// Nothing listens here: an instance metadata service that does not exist.
constexpr char kNoMetadata[] = "http://127.0.0.1:9";
// The fake token service is built with these tenant and client ids, and the configuration or
// environment passes the same ones, so the daemon's requests name the identity the fake expects.
constexpr char kTenant[] = "72f988bf-86f1-41af-91ab-2d7cd011db47";
constexpr char kClient[] = "0f3a6c3e-1111-4222-8333-944455556666";
// Both the web identity case and the assumed-role case name this role, and FakeSts is told to
// accept it for each.
constexpr char kRoleArn[] = "arn:aws:iam::111122223333:role/log-reader";

// Keys of the store's section that say how the daemon signs in.
using Keys = std::vector<std::pair<std::string, std::string>>;

// The environment every daemon here starts with: no instance metadata, and no
// credential variables the machine running the tests may have set.
std::vector<std::string> IsolatedEnv(std::vector<std::string> more) {
  // Every case that sets no metadata host of its own sends both kinds of metadata request to
  // kNoMetadata, where nothing answers. The delay scale of zero keeps the daemon's retries from
  // waiting.
  std::vector<std::string> env = {std::string("AWS_EC2_METADATA_SERVICE_ENDPOINT=") + kNoMetadata,
                                  std::string("AZURE_POD_IDENTITY_AUTHORITY_HOST=") + kNoMetadata,
                                  "KESTREL_TEST_ONLY_RETRY_DELAY_SCALE=0"};
  // Entries of `more` come after the defaults, so the instance metadata case lists
  // AWS_EC2_METADATA_SERVICE_ENDPOINT twice, with the fake's address last.
  env.insert(env.end(), more.begin(), more.end());
  return env;
}

// The daemon's log and standard error hold none of `secrets`.
void ExpectNoSecrets(const TempRoot& root, const std::string& stderr_text,
                     const std::vector<std::string>& secrets) {
  // Each secret is searched for in every log line and in all of standard error. A match fails with
  // the line or the text that shows it.
  for (const std::string& secret : secrets) {
    for (const std::string& line : root.LogLines()) {
      EXPECT_EQ(line.find(secret), std::string::npos) << "log line shows a secret: " << line;
    }
    EXPECT_EQ(stderr_text.find(secret), std::string::npos) << stderr_text;
  }
}

// The "Error validating configuration" lines of the log.
std::vector<std::string> ValidationErrors(const TempRoot& root) {
  // The failure tests use this to require exactly one refusal. The match is on a substring, so any
  // line that quotes the phrase also counts.
  std::vector<std::string> out;
  for (const std::string& line : root.LogLines()) {
    if (line.find("Error validating configuration") != std::string::npos) out.push_back(line);
  }
  return out;
}

class AwsCredentialsEndToEnd : public LocalS3EndToEnd {
 protected:
  AwsCredentialsEndToEnd() : LocalS3EndToEnd("creds") {}

  void SetUp() override {
    LocalS3EndToEnd::SetUp();
    // After a skip or a fatal failure in the base set-up there is nothing to build on, so the
    // receiver and the objects are not created.
    if (IsSkipped() || HasFatalFailure()) return;
    receiver_ = SyslogReceiver::Start(SyslogReceiver::Kind::kTcp);
    ASSERT_TRUE(client_->PutObject(bucket_, "a.log", "CEF:1|a\n").ok());
    ASSERT_TRUE(client_->PutObject(bucket_, "b.log", "noise\nCEF:1|b\n").ok());
    // Waits just over two seconds so both objects have settled before any daemon lists them.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // let them settle
  }

  // config.yaml with the bucket on the local server, named by `aws.endpoint`
  // (no environment variable), and `credentials` as the aws keys.
  std::string Config(const Keys& credentials) const {
    // Both keys start empty, so a case that configures none must get its keys from another source.
    // A case's own keys are stored afterwards, over these.
    ConfigYaml config = ConfigYaml::Aws(bucket_)
                            .Store("access_key_id", "")
                            .Store("secret_access_key", "")
                            .Store("endpoint", endpoint_)
                            .SyslogTo(receiver_->port());
    for (const auto& [key, value] : credentials) config.Store(key, value);
    return config.Text();
  }

  // Runs the daemon until its first pass has forwarded both objects.
  void RunOnePass(const std::vector<std::string>& env, std::string* stderr_text) {
    // The daemon is killed as soon as two messages have arrived, so only its first pass is seen.
    // Standard error is read before the kill.
    Daemon daemon(root_, IsolatedEnv(env));
    const bool forwarded = WaitFor([&] { return receiver_->Messages().size() >= 2; }, kTimeout);
    *stderr_text = daemon.Stderr();
    daemon.Kill();
    // Asserting after Kill means a timeout still stops the daemon.
    ASSERT_TRUE(forwarded) << *stderr_text;
    EXPECT_THAT(CefRecordsOf(receiver_->Messages()),
                UnorderedElementsAreArray({"CEF:1|a", "CEF:1|b"}));
    // Exactly one success line is allowed, so the log must be deleted between cases, as the test
    // loop does. Otherwise starts from earlier cases would be counted too.
    EXPECT_EQ(root_.CountLogLines("Configuration validated successfully"), 1);
  }

  // The test loop replaces this for each case. Config reads its port, so it must be set before
  // Config is called.
  std::unique_ptr<SyslogReceiver> receiver_;
};

// The local server knows one key pair, S3RVER; every token service here hands
// it out with a session token of its own, which the daemon must sign.
TEST_F(AwsCredentialsEndToEnd, EachSourceBringsAPassThrough) {
  const Clock* clock = &SystemClock();
  FakeSts sts(clock);
  FakeContainerEndpoint container(clock, "/v2/credentials/task", "agent-authorization");
  FakeImds imds(clock);
  for (FakeTokenService* service :
       std::initializer_list<FakeTokenService*>{&sts, &container, &imds}) {
    service->IssueKeys("S3RVER", "S3RVER");
  }
  // These match what the web identity and assumed-role cases send: the token file's contents, the
  // role, and the base session token with external id ext-7. The rejections checks at the end rely
  // on that.
  sts.AcceptWebIdentity(kRoleArn, "web-identity-jwt-for-the-pod");
  sts.AcceptAssumeRole({"S3RVER", "S3RVER", "base-session-token"}, kRoleArn, "ext-7");
  const std::string token_file = root_.path() + "/web-identity-token";
  std::ofstream(token_file) << "web-identity-jwt-for-the-pod\n";

  // One credential source per case. `secrets` holds strings that must never show in the log or on
  // standard error.
  struct Case {
    const char* name;
    Keys credentials;  // the aws keys of config.yaml
    std::vector<std::string> env;
    std::function<int()> asked;  // requests the token service answered; null: none asked
    std::vector<std::string> secrets;
  };
  // The first two cases use static keys, so no token service is asked and `asked` is null. The
  // last case assumes the role on top of the environment's keys, as set up with AcceptAssumeRole
  // above.
  const std::vector<Case> kCases = {
      {"keys and a session token in the configuration",
       {{"access_key_id", "S3RVER"},
        {"secret_access_key", "S3RVER"},
        {"session_token", "configured-session-token"}},
       {},
       nullptr,
       {"configured-session-token"}},
      {"keys in the environment",
       {},
       {"AWS_ACCESS_KEY_ID=S3RVER", "AWS_SECRET_ACCESS_KEY=S3RVER",
        "AWS_SESSION_TOKEN=environment-session-token"},
       nullptr,
       {"environment-session-token"}},
      {"web identity",
       {},
       {"AWS_WEB_IDENTITY_TOKEN_FILE=" + token_file, std::string("AWS_ROLE_ARN=") + kRoleArn,
        "AWS_ENDPOINT_URL_STS=" + sts.url()},
       [&] { return sts.issued(); },
       {"web-identity-jwt-for-the-pod", "ASIAWEB-token-"}},
      {"container credentials",
       {},
       {"AWS_CONTAINER_CREDENTIALS_FULL_URI=" + container.full_uri(),
        "AWS_CONTAINER_AUTHORIZATION_TOKEN=agent-authorization"},
       [&] { return container.issued(); },
       {"agent-authorization", "ASIACONT-token-"}},
      {"instance metadata",
       {},
       {"AWS_EC2_METADATA_SERVICE_ENDPOINT=" + imds.url()},
       [&] { return imds.issued(); },
       {"ASIAIMDS-token-", "imds-session-"}},
      {"a role assumed on top of the environment's keys",
       {{"role_arn", kRoleArn}, {"external_id", "ext-7"}},
       {"AWS_ACCESS_KEY_ID=S3RVER", "AWS_SECRET_ACCESS_KEY=S3RVER",
        "AWS_SESSION_TOKEN=base-session-token", "AWS_ENDPOINT_URL_STS=" + sts.url()},
       [&] { return sts.issued(); },
       {"base-session-token", "ASIAROLE-token-"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The count is read before the daemon starts, so EXPECT_GT proves that this case made a
    // request. sts serves two cases, so a count taken over the whole test would not show that.
    const int before = c.asked ? c.asked() : 0;
    // A fresh receiver for each case makes RunOnePass's count of two messages belong to this case
    // alone.
    receiver_ = SyslogReceiver::Start(SyslogReceiver::Kind::kTcp);
    // Removing the checkpoint and the S3 record of forwarded objects makes the daemon forward both
    // objects again for this case.
    std::remove((root_.path() + "/checkpoint.yaml").c_str());
    std::remove((root_.path() + "/checkpoint.yaml.forwarded").c_str());
    root_.WriteConfig(Config(c.credentials));
    std::string stderr_text;
    RunOnePass(c.env, &stderr_text);
    if (c.asked) {
      EXPECT_GT(c.asked(), before);
    }
    ExpectNoSecrets(root_, stderr_text, c.secrets);
    // Deleting the log after each case keeps RunOnePass's count of exactly one success line true
    // for the next case.
    std::remove((root_.path() + "/logs/kestrel-relay.log").c_str());
  }
  // Checked once after all cases, so a request rejected in any case fails the test here.
  EXPECT_THAT(sts.rejections(), ::testing::IsEmpty());
  EXPECT_THAT(container.rejections(), ::testing::IsEmpty());
  EXPECT_THAT(imds.rejections(), ::testing::IsEmpty());
}

// Settings that cannot work stop the daemon at start with one line that says
// why, before any pass: with the configuration error status (which the unit
// does not restart) when the answer stands, 1 when a service did not answer.
TEST_F(AwsCredentialsEndToEnd, CredentialsThatDoNotWorkStopStartUpWithOneLine) {
  // The 30 s delay is longer than the daemon may wait: the elapsed-time check in the loop requires
  // each run to end in under 30 s.
  FakeSts down_sts(&SystemClock());
  down_sts.SetDelay(std::chrono::seconds(30));
  const std::string token_file = root_.path() + "/web-identity-token";
  std::ofstream(token_file) << "some-pod-token\n";
  struct Case {
    const char* name;
    Keys credentials;
    std::vector<std::string> env;
    std::string line;  // what the one line holds
    int exit_status;
  };
  // The first case's keys are not S3RVER, so the store refuses them at start-up. The second sets
  // no keys anywhere and sends metadata requests to a port where nothing listens.
  const std::vector<Case> kCases = {
      {"a key the store does not know",
       {{"access_key_id", "AKIAUNKNOWNKEY"}, {"secret_access_key", "not-the-secret-at-all"}},
       {},
       "Error validating configuration: AWS configuration provided are not valid: ",
       78},
      {"no source at all",
       {},
       {},
       "Error validating configuration: AWS configuration parameters are missing or empty. "
       "Stopping the Connector",
       78},
      {"a token service that does not answer",
       {},
       {"AWS_WEB_IDENTITY_TOKEN_FILE=" + token_file, std::string("AWS_ROLE_ARN=") + kRoleArn,
        "AWS_ENDPOINT_URL_STS=" + down_sts.url()},
       "STS AssumeRoleWithWebIdentity at " + down_sts.url() + "/ did not answer within",
       1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Only the log is reset, so that ValidationErrors sees this case's lines alone.
    std::remove((root_.path() + "/logs/kestrel-relay.log").c_str());
    root_.WriteConfig(Config(c.credentials));
    // The time is taken before the start, so the bound covers the whole run. A daemon that waited
    // out the STS delay fails this check.
    const auto start = std::chrono::steady_clock::now();
    DaemonResult result = RunDaemonToExit(root_, kTimeout, IsolatedEnv(c.env));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(result.exit_status, c.exit_status) << result.stderr_text;
    const std::vector<std::string> errors = ValidationErrors(root_);
    // ASSERT rather than EXPECT, because errors[0] is read next.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], HasSubstr(c.line));
    EXPECT_THAT(errors[0], HasSubstr(". Stopping the Connector"));
    EXPECT_EQ(root_.CountLogLines("Configuration validated successfully"), 0);
    // Both strings are checked in every case. A case that never used one of them passes that check
    // trivially.
    ExpectNoSecrets(root_, result.stderr_text, {"not-the-secret-at-all", "some-pod-token"});
  }
  // This is the receiver SetUp started. None of the cases may have forwarded anything to it.
  EXPECT_TRUE(receiver_->Messages().empty());
}

int FreePort() {
  // Returns the port the probe was bound to. The probe is destroyed on return, which leaves the
  // port unbound for the emulator.
  FaultHttpServer probe;  // binds port 0 on 127.0.0.1; freed when it ends
  return probe.port();
}

// A storage emulator of this test's own: HTTPS with the harness's test CA,
// OAuth on, as a storage account with Shared Key switched off would be for
// bearer tokens.
class AzureCredentialsEndToEnd : public ::testing::Test {
 protected:
  // Starts one emulator for the whole suite. Without KR_TLS_DIR nothing starts, and SetUp skips
  // each test.
  static void SetUpTestSuite() {
    const char* tls_dir = std::getenv("KR_TLS_DIR");
    if (tls_dir == nullptr || *tls_dir == '\0') return;
    tls_dir_ = tls_dir;
    data_dir_ = MakeTempDir();
    port_ = FreePort();
    const std::string azurite = std::string(KESTREL_SOURCE_DIR) + "/node_modules/.bin/azurite-blob";
    // The child process runs the emulator in place of itself. If execl returns, the child exits
    // with 127 so the test code never runs twice.
    pid_ = fork();
    if (pid_ == 0) {
      const std::string port = std::to_string(port_);
      const std::string cert = tls_dir_ + "/server.pem", key = tls_dir_ + "/server.key";
      const std::string log = data_dir_ + "/azurite.log";
      // stdout truncates the file and stderr then appends to it, so both streams end up in
      // azurite.log.
      freopen(log.c_str(), "w", stdout);
      freopen(log.c_str(), "a", stderr);
      // Loopback only, the port just probed, data kept under data_dir_, the harness certificate
      // and key, and OAuth switched on. execl needs the argument list to end with a null char*.
      execl(azurite.c_str(), azurite.c_str(), "--blobHost", "127.0.0.1", "--blobPort", port.c_str(),
            "--location", data_dir_.c_str(), "--cert", cert.c_str(), "--key", key.c_str(),
            "--oauth", "basic", "--disableTelemetry", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  static void TearDownTestSuite() {
    if (pid_ > 0) {
      // The emulator is reaped before its data folder is removed, so it cannot still be writing
      // there.
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (!data_dir_.empty()) RemoveTree(data_dir_);
  }

  void SetUp() override {
    // The test is skipped first, in line with SetUpTestSuite, which started nothing in this case.
    if (tls_dir_.empty()) GTEST_SKIP() << "KR_TLS_DIR is not set";
    // The same CA file is given to the daemon as ca_file, so the test's client and the daemon
    // trust the same chain.
    Result<std::shared_ptr<const TrustAnchors>> anchors =
        TrustAnchors::Load(PosixFileSystem(), tls_dir_ + "/ca.pem");
    ASSERT_TRUE(anchors.ok()) << anchors.status().message();
    CurlTransportOptions options;
    options.trust_anchors = *anchors;
    transport_ = std::make_unique<CurlTransport>(options);
    AzureClientOptions client_options;
    client_options.endpoint = endpoint();
    client_options.transport = transport_.get();
    // The test's own client sets up the data with the account key. The daemon never gets that key,
    // because Config empties account_key.
    auto client =
        AzureBlobClient::Create(kDevAccount, kDevKey, testing::OnHostClock(client_options));
    ASSERT_TRUE(client.ok());
    client_ = std::move(client).value();
    // The emulator takes a few seconds to start.
    ASSERT_TRUE(WaitFor([&] { return client_->CreateContainer("creds").ok(); }, kTimeout))
        << "the emulator on port " << port_ << " did not start";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Names combine the process id with a suite-wide counter. The emulator and its data live for
    // the whole suite, so each test needs a new container.
    container_ = "c" + std::to_string(getpid()) + "-" + std::to_string(++containers_);
    ASSERT_TRUE(client_->CreateContainer(container_).ok()) << info->name();
    ASSERT_TRUE(client_->PutBlob(container_, "a.log", "CEF:1|a\n").ok());
    ASSERT_TRUE(client_->PutBlob(container_, "b.log", "CEF:1|b\n").ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // let them settle
    // The receiver is started last, after the wait, so Config can read its port.
    receiver_ = SyslogReceiver::Start(SyslogReceiver::Kind::kTcp);
  }

  void TearDown() override {
    // The daemon's log is printed only when the test failed.
    if (!HasFailure()) return;
    for (const std::string& line : root_.LogLines()) std::cerr << "log: " << line << "\n";
  }

  static std::string endpoint() {
    // Path-style address: the account is the first path segment after the host and port.
    return "https://127.0.0.1:" + std::to_string(port_) + "/" + kDevAccount;
  }

  std::string Config(const Keys& credentials) const {
    ConfigYaml config = ConfigYaml::Azure(container_)
                            .Store("account_key", "")
                            .Store("endpoint", endpoint())
                            .Store("ca_file", tls_dir_ + "/ca.pem")
                            .SyslogTo(receiver_->port());
    for (const auto& [key, value] : credentials) config.Store(key, value);
    return config.Text();
  }

  // An account SAS for the emulator's account that lists and reads blobs.
  static std::string AccountSas() {
    const std::string version = "2019-12-12", expiry = "2099-01-01T00:00:00Z";
    // Account SAS fields, one per line in order: account, permissions rl, service b, resource
    // types sco, an empty start, expiry, an empty IP range, protocol https, version. The query
    // below must carry the same values, or the signature will not match.
    const std::string to_sign =
        fmt::format("{}\nrl\nb\nsco\n\n{}\n\nhttps\n{}\n", kDevAccount, expiry, version);
    // HMAC-SHA256 keyed with the decoded account key, then base64 encoded.
    const std::string sig = EncodeBase64(HmacSha256(*DecodeBase64Strict(kDevKey), to_sign));
    // The expiry and the signature are URI-encoded because they can hold characters such as ':',
    // '+', '/' and '=', which are not safe in a query string.
    return fmt::format("sv={}&ss=b&srt=sco&sp=rl&se={}&spr=https&sig={}", version,
                       UriEncode(expiry, false), UriEncode(sig, false));
  }

  // SetUpTestSuite sets these statics for the whole suite, and every test reads them. containers_
  // only grows, so no container name repeats within a run.
  static inline std::string tls_dir_;
  static inline std::string data_dir_;
  static inline int port_ = 0;
  static inline pid_t pid_ = -1;
  static inline int containers_ = 0;

  TempRoot root_;
  std::unique_ptr<CurlTransport> transport_;
  std::unique_ptr<AzureBlobClient> client_;
  std::string container_;
  std::unique_ptr<SyslogReceiver> receiver_;
};

TEST_F(AzureCredentialsEndToEnd, EachSourceBringsAPassThrough) {
  const Clock* clock = &SystemClock();
  FakeEntra entra(clock, kTenant, kClient);
  entra.AcceptSecret("the-client-secret-value");
  const std::string federated_file = root_.path() + "/federated-token";
  std::ofstream(federated_file) << "federated-token-from-aks\n";
  entra.AcceptFederatedToken("federated-token-from-aks");
  FakeAzureManagedIdentity imds(clock);
  FakeAzureManagedIdentity app_service(clock, "identity-header-secret");
  const std::string sas = AccountSas();

  struct Case {
    const char* name;
    Keys credentials;
    std::vector<std::string> env;
    std::function<int()> asked;  // null: no token service
    std::vector<std::string> secrets;
  };
  // The SAS is configured in quotes with a leading '?'. Only the part from sig= onwards is treated
  // as secret.
  const std::vector<Case> kCases = {
      {"a SAS token",
       {{"sas_token", "\"?" + sas + "\""}},
       {},
       nullptr,
       {sas.substr(sas.find("sig="))}},
      {"a service principal with a secret",
       {{"tenant_id", kTenant},
        {"client_id", kClient},
        {"client_secret", "the-client-secret-value"}},
       {"AZURE_AUTHORITY_HOST=" + entra.authority()},
       [&] { return entra.issued(); },
       {"the-client-secret-value", "entra-signature"}},
      {"workload identity",
       {},
       {"AZURE_AUTHORITY_HOST=" + entra.authority(), "AZURE_FEDERATED_TOKEN_FILE=" + federated_file,
        std::string("AZURE_TENANT_ID=") + kTenant, std::string("AZURE_CLIENT_ID=") + kClient},
       [&] { return entra.issued(); },
       {"federated-token-from-aks", "entra-signature"}},
      {"managed identity through the instance metadata endpoint",
       {},
       {"AZURE_POD_IDENTITY_AUTHORITY_HOST=" + imds.url()},
       [&] { return imds.issued(); },
       {"imds-signature"}},
      {"managed identity through IDENTITY_ENDPOINT",
       {},
       {"IDENTITY_ENDPOINT=" + app_service.identity_endpoint(),
        "IDENTITY_HEADER=identity-header-secret"},
       [&] { return app_service.issued(); },
       {"identity-header-secret", "appservice-signature"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The count is taken before the start, so a token service shared by two cases (entra) still
    // shows a request from this case.
    const int before = c.asked ? c.asked() : 0;
    receiver_ = SyslogReceiver::Start(SyslogReceiver::Kind::kTcp);
    // Only the checkpoint is removed here, since the S3 record of forwarded objects is not used
    // for this store. Deleting the log keeps this case's lines apart from earlier ones.
    std::remove((root_.path() + "/checkpoint.yaml").c_str());
    std::remove((root_.path() + "/logs/kestrel-relay.log").c_str());
    root_.WriteConfig(Config(c.credentials));
    Daemon daemon(root_, IsolatedEnv(c.env));
    const bool forwarded = WaitFor([&] { return receiver_->Messages().size() >= 2; }, kTimeout);
    const std::string stderr_text = daemon.Stderr();
    daemon.Kill();
    ASSERT_TRUE(forwarded) << stderr_text;
    EXPECT_THAT(CefRecordsOf(receiver_->Messages()),
                UnorderedElementsAreArray({"CEF:1|a", "CEF:1|b"}));
    if (c.asked) {
      EXPECT_GT(c.asked(), before);
    }
    ExpectNoSecrets(root_, stderr_text, c.secrets);
  }
  // Checked once after all cases, so a request rejected in any case fails here.
  EXPECT_THAT(entra.rejections(), ::testing::IsEmpty());
  EXPECT_THAT(imds.rejections(), ::testing::IsEmpty());
  EXPECT_THAT(app_service.rejections(), ::testing::IsEmpty());
}

// Entra accepts a different secret, so the service principal's sign-in is refused. The daemon must
// stop with the configuration status, and its one refusal line must carry the service's error code
// and not the secret.
TEST_F(AzureCredentialsEndToEnd, AWrongSecretStopsStartUpWithOneLine) {
  FakeEntra entra(&SystemClock(), kTenant, kClient);
  entra.AcceptSecret("the-right-secret");
  root_.WriteConfig(Config(
      {{"tenant_id", kTenant}, {"client_id", kClient}, {"client_secret", "a-wrong-secret-value"}}));
  DaemonResult result =
      RunDaemonToExit(root_, kTimeout, IsolatedEnv({"AZURE_AUTHORITY_HOST=" + entra.authority()}));
  EXPECT_EQ(result.exit_status, 78) << result.stderr_text;
  const std::vector<std::string> errors = ValidationErrors(root_);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("Error validating configuration: azure configuration provided "
                                   "are not valid: "));
  EXPECT_THAT(errors[0], HasSubstr("AADSTS7000215"));
  ExpectNoSecrets(root_, result.stderr_text, {"a-wrong-secret-value"});
  EXPECT_TRUE(receiver_->Messages().empty());
}

}  // namespace
}  // namespace kestrel::testing
