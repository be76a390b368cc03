// Where requests to S3 get their credentials: the first source that is
// configured, in the order the AWS SDKs look, wins.
//
//   1. access_key_id and secret_access_key in the configuration, with an
//      optional session_token;
//   2. AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, with AWS_SESSION_TOKEN;
//   3. web identity: AWS_WEB_IDENTITY_TOKEN_FILE with AWS_ROLE_ARN (and
//      AWS_ROLE_SESSION_NAME), exchanged through STS
//      AssumeRoleWithWebIdentity; the file is read again at every renewal,
//      since the platform rotates it;
//   4. container credentials: AWS_CONTAINER_CREDENTIALS_RELATIVE_URI, else
//      AWS_CONTAINER_CREDENTIALS_FULL_URI, with the authorization token of
//      AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE (read at every renewal), else
//      AWS_CONTAINER_AUTHORIZATION_TOKEN;
//   5. the EC2 instance metadata service, IMDSv2 only (a session token first,
//      then the role's credentials), unless AWS_EC2_METADATA_DISABLED is
//      "true"; AWS_EC2_METADATA_SERVICE_ENDPOINT moves it.
//
// A source that is configured and fails is reported, not passed over: an
// operator who set a web identity wants to hear that it does not work, not
// to find the instance's role used instead. On top of the source, a role_arn
// (with external_id) is assumed through STS AssumeRole, signed with the
// source's credentials. STS is reached at AWS_ENDPOINT_URL_STS, else
// AWS_ENDPOINT_URL, else the region's own endpoint.
//
// Temporary credentials are renewed a few minutes before they expire and at
// once after the store refused them (Invalidate). No text made here holds a
// key, a token or a secret.
#ifndef KESTREL_STORE_AWS_CREDENTIALS_H_
#define KESTREL_STORE_AWS_CREDENTIALS_H_

#include <memory>
#include <string>

#include "base/status.h"
#include "store/sigv4.h"
#include "store/token_service.h"

namespace kestrel {

// What the configuration says about credentials.
struct AwsCredentialSettings {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;
  std::string role_arn;
  std::string external_id;
  // The bucket's region; STS is asked in it (AWS_REGION and
  // AWS_DEFAULT_REGION when empty).
  std::string region;
};

// The names of the sources, as messages give them.
inline constexpr char kAwsSourceConfiguration[] = "the configuration";
inline constexpr char kAwsSourceEnvironment[] = "the environment";
inline constexpr char kAwsSourceWebIdentity[] = "web identity";
inline constexpr char kAwsSourceContainer[] = "container credentials";
inline constexpr char kAwsSourceInstanceMetadata[] = "the instance metadata service";

// The credentials of one source, renewed as they near expiry. Thread-safe:
// downloads on several threads share one provider.
class AwsCredentialsProvider {
 public:
  // `origin`: what start-up says of the source (origin()); the source's
  // name when empty.
  AwsCredentialsProvider(std::string source, bool from_instance_metadata,
                         typename RenewingCredential<AwsCredentials>::Fetch fetch,
                         const TokenServiceOptions& options, std::string origin = "")
      : source_(std::move(source)),
        origin_(origin.empty() ? source_ : std::move(origin)),
        from_instance_metadata_(from_instance_metadata),
        credentials_(std::move(fetch), options) {}

  // Credentials to sign with now.
  Result<AwsCredentials> Get() { return credentials_.Get(); }
  // The store refused `rejected` (ExpiredToken and the like): the next Get
  // renews them.
  void Invalidate(const AwsCredentials& rejected) { credentials_.Invalidate(rejected); }
  // Which source, e.g. "web identity", or "container credentials, as role
  // arn:aws:iam::...".
  const std::string& source() const { return source_; }
  // The source with the setting that chose it, for the start-up line: e.g.
  // "static keys from the configuration", "web identity
  // (AWS_WEB_IDENTITY_TOKEN_FILE)", "instance metadata (IMDSv2)", and a
  // role assumed on top ("..., assuming role arn:aws:iam::..."). Names
  // settings and variables, never their secret values.
  const std::string& origin() const { return origin_; }
  // True when no source was configured and the instance metadata service is
  // the last resort: its failure then means "no credentials anywhere".
  bool from_instance_metadata() const { return from_instance_metadata_; }

 private:
  const std::string source_;
  const std::string origin_;
  const bool from_instance_metadata_;
  RenewingCredential<AwsCredentials> credentials_;
};

// Picks the source by the rules above, without asking any service yet.
// Fails on settings that cannot work: half a key pair, a container URI that
// is not allowed, a token file without a role. NotFound when a setting is
// missing: half the configuration's key pair, or no source at all with the
// instance metadata service switched off.
Result<std::shared_ptr<AwsCredentialsProvider>> ResolveAwsCredentials(
    const AwsCredentialSettings& settings, const TokenServiceOptions& options);

}  // namespace kestrel

#endif  // KESTREL_STORE_AWS_CREDENTIALS_H_
