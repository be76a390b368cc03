// In-process fakes of the cloud token services, each on a FaultHttpServer of
// its own on 127.0.0.1. Each checks what the real service checks and refuses
// the request the way the real one does, noting why in rejections():
//
//   FakeImds                the EC2 instance metadata service, IMDSv2: a PUT
//                           with a TTL header for a session token, which every
//                           GET must carry; no forwarded requests.
//   FakeContainerEndpoint   the ECS / EKS Pod Identity credentials endpoint:
//                           the Authorization header must be the agent's token.
//   FakeSts                 STS AssumeRoleWithWebIdentity (the token must be
//                           the one currently accepted) and AssumeRole (a valid
//                           Signature V4 for service "sts" by known keys, the
//                           session token signed when the keys carry one, the
//                           external id when the role asks for one).
//   FakeEntra               the Entra ID v2 token endpoint, client credentials:
//                           the storage scope, the client id, and a client
//                           secret, a federated token or a certificate-signed
//                           assertion (RS256, x5t, audience, lifetime checked).
//   FakeAzureManagedIdentity the Azure instance metadata token endpoint
//                           ("Metadata: true") or an App Service identity
//                           endpoint (X-IDENTITY-HEADER), storage resource.
//
// Credentials and tokens they issue are numbered, so a test can tell a
// renewal from a reuse. Thread-safe.
#ifndef KESTREL_TESTS_SUPPORT_TOKEN_SERVICES_H_
#define KESTREL_TESTS_SUPPORT_TOKEN_SERVICES_H_

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/timeutil.h"
#include "store/sigv4.h"
#include "support/fault_http_server.h"

namespace kestrel::testing {

// name=value pairs of a form body or a query, decoded.
std::map<std::string, std::string> ParseForm(std::string_view text);

// Why `request` is not signed with Signature V4 by `signer` for `service`
// (its session token signed when it has one, the date within five minutes
// of `now`), or "" when it is.
std::string VerifySigV4(const RecordedRequest& request, const AwsCredentials& signer,
                        const std::string& service, const Time& now);

// Shared by the fakes: the server, the clock their expiries are counted on,
// what they refused and why.
class FakeTokenService {
 public:
  explicit FakeTokenService(const Clock* clock);
  virtual ~FakeTokenService() = default;
  std::string url() const { return server_->url(); }
  FaultHttpServer& server() { return *server_; }
  std::vector<std::string> rejections() const;
  // Requests that got credentials or a token.
  int issued() const;
  // How long issued credentials live (1 hour unless set).
  void SetLifetime(std::chrono::seconds lifetime);
  // Every answer waits this long first (a slow service).
  void SetDelay(std::chrono::milliseconds delay);
  // When the session token that AWS credentials issued here carry expires;
  // nullopt for a token never issued here.
  std::optional<Time> ExpiryOf(const std::string& session_token) const;
  // AWS credentials issued from now on carry this key pair (which a local
  // S3 server knows) with a numbered session token each.
  void IssueKeys(std::string access_key_id, std::string secret_access_key);

 protected:
  CannedAnswer Reject(int status, std::string reason, std::string why, std::string body = "");
  // The next numbered credentials, valid for the lifetime from now.
  AwsCredentials NextCredentials(const std::string& prefix, Time* expires);
  std::string NextToken(const std::string& prefix, Time* expires);
  CannedAnswer Delayed(CannedAnswer answer) const;

  const Clock* clock_;
  mutable std::mutex mu_;
  std::vector<std::string> rejections_;   // guarded by mu_
  int issued_ = 0;                        // guarded by mu_
  std::chrono::seconds lifetime_{3600};   // guarded by mu_
  std::chrono::milliseconds delay_{0};    // guarded by mu_
  std::string fixed_key_id_;              // guarded by mu_
  std::string fixed_secret_;              // guarded by mu_
  std::map<std::string, Time> expiries_;  // by session token; guarded by mu_
  // Each fake's destructor ends it first, since its handler reaches the
  // fake's own members.
  std::unique_ptr<FaultHttpServer> server_;
};

class FakeImds : public FakeTokenService {
 public:
  explicit FakeImds(const Clock* clock, std::string role = "kestrel-reader");
  ~FakeImds() override { server_.reset(); }
  // PUTs that got a session token.
  int session_tokens() const;
  // Credentials of the last answer.
  AwsCredentials last() const;

 private:
  CannedAnswer Handle(const RecordedRequest& request);
  std::string role_;
  std::vector<std::string> sessions_;  // guarded by mu_
  AwsCredentials last_;                // guarded by mu_
};

class FakeContainerEndpoint : public FakeTokenService {
 public:
  FakeContainerEndpoint(const Clock* clock, std::string path, std::string authorization);
  ~FakeContainerEndpoint() override { server_.reset(); }
  std::string full_uri() const { return url() + path_; }
  AwsCredentials last() const;

 private:
  CannedAnswer Handle(const RecordedRequest& request);
  std::string path_;
  std::string authorization_;
  AwsCredentials last_;  // guarded by mu_
};

class FakeSts : public FakeTokenService {
 public:
  explicit FakeSts(const Clock* clock);
  ~FakeSts() override { server_.reset(); }
  // AssumeRoleWithWebIdentity accepts only this token (for `role_arn`).
  void AcceptWebIdentity(std::string role_arn, std::string token);
  // AssumeRole accepts requests signed by these keys (and, when the keys
  // carry a token, with that token signed), for `role_arn`, with
  // `external_id` when not empty.
  void AcceptAssumeRole(AwsCredentials signer, std::string role_arn, std::string external_id = "");
  // The actions answered with credentials, in order.
  std::vector<std::string> actions() const;
  AwsCredentials last() const;

 private:
  CannedAnswer Handle(const RecordedRequest& request);
  CannedAnswer Credentials(const std::string& action);
  std::string web_role_;              // guarded by mu_
  std::string web_token_;             // guarded by mu_
  AwsCredentials signer_;             // guarded by mu_
  std::string assume_role_;           // guarded by mu_
  std::string external_id_;           // guarded by mu_
  std::vector<std::string> actions_;  // guarded by mu_
  AwsCredentials last_;               // guarded by mu_
};

class FakeEntra : public FakeTokenService {
 public:
  FakeEntra(const Clock* clock, std::string tenant, std::string client_id);
  ~FakeEntra() override { server_.reset(); }
  // The authority host to give as AZURE_AUTHORITY_HOST.
  std::string authority() const { return url(); }
  void AcceptSecret(std::string secret);
  void AcceptFederatedToken(std::string token);
  // Assertions signed by this certificate's key (PEM).
  void AcceptCertificate(std::string certificate_pem);
  std::string last_token() const;
  // How the last token was earned: "secret", "federated", "certificate".
  std::string last_proof() const;

 private:
  CannedAnswer Handle(const RecordedRequest& request);
  // Why the assertion fails, or "" when it holds.
  std::string CheckAssertion(const std::string& jwt, const std::string& audience);
  std::string tenant_;
  std::string client_id_;
  std::string secret_;       // guarded by mu_
  std::string federated_;    // guarded by mu_
  std::string certificate_;  // guarded by mu_
  std::string last_token_;   // guarded by mu_
  std::string last_proof_;   // guarded by mu_
};

class FakeAzureManagedIdentity : public FakeTokenService {
 public:
  // With an empty `identity_header` it is the instance metadata endpoint;
  // otherwise an App Service identity endpoint at url() + "/msi/token".
  explicit FakeAzureManagedIdentity(const Clock* clock, std::string identity_header = "");
  ~FakeAzureManagedIdentity() override { server_.reset(); }
  std::string identity_endpoint() const { return url() + "/msi/token"; }
  std::string last_token() const;
  // The client_id the last token was asked for ("" for the system identity).
  std::string last_client_id() const;

 private:
  CannedAnswer Handle(const RecordedRequest& request);
  std::string identity_header_;
  std::string last_token_;      // guarded by mu_
  std::string last_client_id_;  // guarded by mu_
};

// An RSA key and a self-signed certificate for it, as one PEM text (key
// first), made with the openssl tool; the certificate alone in `*cert_pem`.
std::string MakeClientCertificate(std::string* cert_pem);

}  // namespace kestrel::testing

#endif  // KESTREL_TESTS_SUPPORT_TOKEN_SERVICES_H_
