// The Azure credential sources against fakes of Entra ID and the managed
// identity endpoints: which source wins, what each service is sent and
// checks, renewal before expiry, a rotated federated token, a service down
// or slow, and no secret in any text.
#include "store/azure_credentials.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "support/credentials_fixture.h"
#include "support/daemon.h"
#include "support/fakes.h"
#include "support/token_services.h"

namespace kestrel {
namespace {

using testing::FakeAzureManagedIdentity;
using testing::FakeEntra;
using AzureCredentialsTest = testing::QuickCredentialsTest;

constexpr char kTenant[] = "72f988bf-86f1-41af-91ab-2d7cd011db47";
constexpr char kClient[] = "0f3a6c3e-1111-4222-8333-944455556666";
// The secret holds '+', '/', '=' and '~'. These must be form-escaped in the token request for the
// fake to recognise the secret.
constexpr char kSecret[] = "s3cr3t~Value.With-Characters_+/=";

// Sources are tried in this order: account key, SAS token, service principal (secret or
// certificate, from settings or the environment), workload identity, the App Service identity
// endpoint, then instance metadata. Each case also sets up the later sources, so it proves that
// the earlier one wins. For bearer sources the token must match the one the winning fake issued
// last.
TEST_F(AzureCredentialsTest, EachSourceIsPickedInItsOrder) {
  std::string cert_pem;
  const std::string key_and_cert = testing::MakeClientCertificate(&cert_pem);
  const std::string cert_file = WriteFile("client.pem", key_and_cert);
  const std::string token_file = WriteFile("federated", "federated-jwt-1\n");
  FakeEntra entra(&clock_, kTenant, kClient);
  entra.AcceptSecret(kSecret);
  entra.AcceptFederatedToken("federated-jwt-1");
  entra.AcceptCertificate(cert_pem);
  FakeAzureManagedIdentity imds(&clock_);
  FakeAzureManagedIdentity app_service(&clock_, "identity-header-value");

  const std::map<std::string, std::string> authority = {
      {"AZURE_AUTHORITY_HOST", entra.authority() + "/"}};
  const std::map<std::string, std::string> workload = {{"AZURE_FEDERATED_TOKEN_FILE", token_file},
                                                       {"AZURE_TENANT_ID", kTenant},
                                                       {"AZURE_CLIENT_ID", kClient}};
  const std::map<std::string, std::string> managed = {
      {"AZURE_POD_IDENTITY_AUTHORITY_HOST", imds.url()}};
  const std::map<std::string, std::string> app = {
      {"IDENTITY_ENDPOINT", app_service.identity_endpoint()},
      {"IDENTITY_HEADER", "identity-header-value"}};
  // std::map::insert skips keys already present, so on a clash the earlier map's value wins.
  const auto merge = [](std::initializer_list<std::map<std::string, std::string>> maps) {
    std::map<std::string, std::string> out;
    for (const auto& m : maps) out.insert(m.begin(), m.end());
    return out;
  };
  // Fields by position: account key, SAS token, tenant id, client id, client secret, certificate
  // file. key fills every field to show the account key beats all the rest.
  const AzureCredentialSettings key{"a2V5", "sv=2022-11-02&sig=abc", kTenant, kClient, kSecret, ""};
  const AzureCredentialSettings sas{"", "?sv=2022-11-02&sig=abc", kTenant, kClient, kSecret, ""};
  // Both a secret and a certificate are given, and the expected proof is "secret", so the secret
  // is used when both exist.
  const AzureCredentialSettings principal{"", "", kTenant, kClient, kSecret, cert_file};
  const AzureCredentialSettings certificate{"", "", kTenant, kClient, "", cert_file};
  const AzureCredentialSettings nothing{};
  const AzureCredentialSettings user_assigned{"", "", "", "user-assigned-id", "", ""};

  struct Case {
    const char* name;
    AzureCredentialSettings settings;
    std::map<std::string, std::string> env;
    AzureAuthorization::Kind kind;
    const char* source;
    // Read after Token() returns, so it sees the token the fake has just issued.
    std::function<std::string()> token;  // bearer only
    const char* proof = "";
  };
  const std::vector<Case> kCases = {
      {"account key first", key, merge({authority, workload, managed}),
       AzureAuthorization::Kind::kSharedKey, "the account key", nullptr},
      {"SAS token next", sas, merge({authority, workload, managed}), AzureAuthorization::Kind::kSas,
       "a SAS token", nullptr},
      {"service principal with a secret before workload identity", principal,
       merge({authority, workload, managed}), AzureAuthorization::Kind::kBearer,
       "a service principal", [&] { return entra.last_token(); }, "secret"},
      {"service principal with a certificate", certificate, merge({authority, managed}),
       AzureAuthorization::Kind::kBearer, "a service principal", [&] { return entra.last_token(); },
       "certificate"},
      {"service principal from the environment", nothing,
       merge({authority,
              managed,
              {{"AZURE_TENANT_ID", kTenant},
               {"AZURE_CLIENT_ID", kClient},
               {"AZURE_CLIENT_SECRET", kSecret}}}),
       AzureAuthorization::Kind::kBearer, "a service principal", [&] { return entra.last_token(); },
       "secret"},
      {"workload identity before managed identity", nothing, merge({authority, workload, managed}),
       AzureAuthorization::Kind::kBearer, "workload identity", [&] { return entra.last_token(); },
       "federated"},
      {"App Service identity endpoint", nothing, merge({app, managed}),
       AzureAuthorization::Kind::kBearer, "managed identity",
       [&] { return app_service.last_token(); }},
      {"instance metadata last", nothing, managed, AzureAuthorization::Kind::kBearer,
       "managed identity", [&] { return imds.last_token(); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<AzureAuthorization> auth = ResolveAzureAuthorization(c.settings, Options(c.env));
    ASSERT_TRUE(auth.ok()) << auth.status().message();
    EXPECT_EQ(auth->kind, c.kind);
    EXPECT_EQ(auth->source, c.source);
    if (c.kind != AzureAuthorization::Kind::kBearer) continue;
    Result<std::string> token = auth->tokens->Token();
    ASSERT_TRUE(token.ok()) << token.status().message();
    EXPECT_EQ(*token, c.token());
    // The proof is checked only for cases where Entra ID issued the token.
    if (*c.proof) {
      EXPECT_EQ(entra.last_proof(), c.proof);
    }
  }
  // The SAS token loses its "?"; the key stays as configured.
  EXPECT_EQ(ResolveAzureAuthorization(sas, Options({}))->sas_token, "sv=2022-11-02&sig=abc");
  EXPECT_EQ(ResolveAzureAuthorization(key, Options({}))->account_key, "a2V5");
  // gtest streams the message only when the expectation fails, so [0] is read only when the list
  // is non-empty.
  EXPECT_TRUE(entra.rejections().empty()) << entra.rejections()[0];
  EXPECT_TRUE(imds.rejections().empty()) << imds.rejections()[0];
  EXPECT_TRUE(app_service.rejections().empty()) << app_service.rejections()[0];
  // Four cases reached Entra ID: secret, certificate, the environment's principal and workload
  // identity.
  EXPECT_EQ(entra.issued(), 4);

  // A client id alone picks a user-assigned managed identity.
  auto user = ResolveAzureAuthorization(user_assigned, Options(managed));
  ASSERT_TRUE(user->tokens->Token().ok());
  EXPECT_EQ(imds.last_client_id(), "user-assigned-id");
}

// Every bad combination fails inside ResolveAzureAuthorization itself, and the check is a
// substring match on the message. "evil/../x" would change the token URL's path if it were used as
// a tenant.
TEST_F(AzureCredentialsTest, SettingsThatCannotWorkAreRefusedBeforeAnyRequest) {
  struct Case {
    const char* name;
    AzureCredentialSettings settings;
    std::map<std::string, std::string> env;
    const char* error;
  };
  const Case kCases[] = {
      {"a secret without a tenant",
       {"", "", "", kClient, kSecret, ""},
       {},
       "a service principal needs tenant_id, client_id, and client_secret or "
       "client_certificate_file"},
      {"a tenant without a secret",
       {"", "", kTenant, kClient, "", ""},
       {},
       "a service principal needs"},
      {"a tenant that would reshape the URL",
       {"", "", "evil/../x", kClient, kSecret, ""},
       {},
       "is not a tenant GUID or domain"},
      {"a federated token without a tenant",
       {},
       {{"AZURE_FEDERATED_TOKEN_FILE", "/t"}},
       "AZURE_FEDERATED_TOKEN_FILE is set without AZURE_TENANT_ID and AZURE_CLIENT_ID"},
      {"a SAS token with a line break",
       {"", "sv=1&sig=a\nb", "", "", "", ""},
       {},
       "sas_token is not a query text"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<AzureAuthorization> auth = ResolveAzureAuthorization(c.settings, Options(c.env));
    ASSERT_FALSE(auth.ok());
    EXPECT_NE(auth.status().message().find(c.error), std::string::npos) << auth.status().message();
  }
}

// Entra ID tokens live about an hour: renewed a few minutes before, and at
// once after the store refused one; the federated token file is read again
// at each renewal, since the platform rotates it.
TEST_F(AzureCredentialsTest, TokensAreRenewedAndTheFederatedFileIsReadAgain) {
  // Traced on the fixed clock. At 50 minutes the cached token is returned and only 1 has been
  // issued. At 56 minutes, 4 before the hour ends, it is renewed. Invalidate forces a third issue
  // at once. Each renewal rereads the federated file, and the newline written with the second
  // generation must be trimmed.
  FakeEntra entra(&clock_, kTenant, kClient);
  const std::string token_file = WriteFile("federated", "federated-generation-1");
  entra.AcceptFederatedToken("federated-generation-1");
  auto auth = ResolveAzureAuthorization({}, Options({{"AZURE_FEDERATED_TOKEN_FILE", token_file},
                                                     {"AZURE_TENANT_ID", kTenant},
                                                     {"AZURE_CLIENT_ID", kClient},
                                                     {"AZURE_AUTHORITY_HOST", entra.authority()}}));
  ASSERT_TRUE(auth.ok());
  Result<std::string> first = auth->tokens->Token();
  ASSERT_TRUE(first.ok()) << first.status().message();
  clock_.Advance(std::chrono::minutes(50));
  EXPECT_EQ(*auth->tokens->Token(), *first);
  EXPECT_EQ(entra.issued(), 1);

  WriteFile("federated", "federated-generation-2\n");
  entra.AcceptFederatedToken("federated-generation-2");
  clock_.Advance(std::chrono::minutes(6));  // 4 minutes before expiry
  Result<std::string> second = auth->tokens->Token();
  ASSERT_TRUE(second.ok()) << second.status().message();
  EXPECT_NE(*second, *first);
  EXPECT_EQ(testing::ParseForm(entra.server().requests().back().body).at("client_assertion"),
            "federated-generation-2");

  auth->tokens->Invalidate(*second);
  Result<std::string> third = auth->tokens->Token();
  ASSERT_TRUE(third.ok());
  EXPECT_NE(*third, *second);
  EXPECT_EQ(entra.issued(), 3);
  EXPECT_TRUE(entra.rejections().empty()) << entra.rejections()[0];
}

// The slow fake delays 5 s against a 1500 ms limit, so staying under 4000 ms proves the client
// gave up instead of waiting. Port 9 gives a refused connection. Both count as Unavailable.
TEST_F(AzureCredentialsTest, AServiceDownOrSlowFailsWithinItsLimits) {
  FakeAzureManagedIdentity slow(&clock_);
  slow.SetDelay(std::chrono::seconds(5));
  struct Case {
    const char* name;
    std::string host;
    const char* error;
  };
  const Case kCases[] = {
      {"down", "http://127.0.0.1:9",
       "the instance metadata token endpoint at "
       "http://127.0.0.1:9/metadata/identity/oauth2/token cannot be reached"},
      {"slow", slow.url(), "did not answer within 1500 ms"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto auth =
        ResolveAzureAuthorization({}, Options({{"AZURE_POD_IDENTITY_AUTHORITY_HOST", c.host}}));
    ASSERT_TRUE(auth.ok());
    const auto start = std::chrono::steady_clock::now();
    Result<std::string> token = auth->tokens->Token();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4000));
    ASSERT_FALSE(token.ok());
    EXPECT_TRUE(token.status().IsUnavailable());
    EXPECT_NE(token.status().message().find(c.error), std::string::npos)
        << token.status().message();
  }
}

// A refused secret, certificate or federated token: the text names the
// service and its AADSTS code, never what was sent.
TEST_F(AzureCredentialsTest, RefusalsNameTheServiceButNoSecret) {
  // Each refusal is final, not Unavailable. The text names the endpoint or an AADSTS code but
  // never the secret, the private key or the federated token. The capture checks that nothing was
  // logged either.
  std::string cert_pem, other_cert;
  const std::string key_and_cert = testing::MakeClientCertificate(&cert_pem);
  testing::MakeClientCertificate(&other_cert);
  const std::string cert_file = WriteFile("client.pem", key_and_cert);
  const std::string token_file = WriteFile("federated", "stale-federated-jwt");
  FakeEntra entra(&clock_, kTenant, kClient);
  entra.AcceptSecret("the-right-secret");
  entra.AcceptCertificate(other_cert);  // not the one the key belongs to
  testing::CaptureSink* sink = new testing::CaptureSink;
  // The shared_ptr owns the sink; the raw pointer is used only while capture is still alive.
  testing::ScopedLogCapture capture{std::shared_ptr<LogSink>(sink)};
  const std::map<std::string, std::string> authority = {
      {"AZURE_AUTHORITY_HOST", entra.authority()}};
  struct Case {
    const char* name;
    AzureCredentialSettings settings;
    std::map<std::string, std::string> env;
    const char* error;
    std::string secret;
  };
  const std::vector<Case> kCases = {
      {"wrong secret",
       {"", "", kTenant, kClient, kSecret, ""},
       authority,
       "the Entra ID token endpoint answered HTTP 401 Unauthorized: invalid_client: AADSTS7000215",
       kSecret},
      {"certificate not registered",
       {"", "", kTenant, kClient, "", cert_file},
       authority,
       "AADSTS700027",
       "PRIVATE KEY"},
      {"stale federated token",
       {},
       {{"AZURE_AUTHORITY_HOST", entra.authority()},
        {"AZURE_FEDERATED_TOKEN_FILE", token_file},
        {"AZURE_TENANT_ID", kTenant},
        {"AZURE_CLIENT_ID", kClient}},
       "AADSTS",
       "stale-federated-jwt"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto auth = ResolveAzureAuthorization(c.settings, Options(c.env));
    ASSERT_TRUE(auth.ok());
    Result<std::string> token = auth->tokens->Token();
    ASSERT_FALSE(token.ok());
    EXPECT_NE(token.status().message().find(c.error), std::string::npos)
        << token.status().message();
    EXPECT_EQ(token.status().message().find(c.secret), std::string::npos);
    EXPECT_FALSE(token.status().IsUnavailable());
  }
  EXPECT_TRUE(sink->lines().empty());
}

}  // namespace
}  // namespace kestrel
