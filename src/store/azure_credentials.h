// How requests to Azure Blob Storage are authorized: the first source that
// is configured, in this order, wins.
//
//   1. account_key: Shared Key signing;
//   2. sas_token: the shared access signature, added to every URL;
//   3. a service principal: tenant_id, client_id and client_secret or
//      client_certificate_file in the configuration, else AZURE_TENANT_ID,
//      AZURE_CLIENT_ID and AZURE_CLIENT_SECRET or
//      AZURE_CLIENT_CERTIFICATE_PATH, exchanged at the Entra ID token
//      endpoint (a certificate signs a client assertion);
//   4. workload identity: AZURE_FEDERATED_TOKEN_FILE with AZURE_TENANT_ID and
//      AZURE_CLIENT_ID, the file read again at every renewal;
//   5. managed identity: IDENTITY_ENDPOINT with IDENTITY_HEADER where the
//      platform sets them (App Service, Functions, Container Apps), else the
//      instance metadata token endpoint; a client_id (configuration, then
//      AZURE_CLIENT_ID) picks a user-assigned identity.
//
// Entra ID tokens are asked for the storage audience and renewed a few
// minutes before they expire, or at once after the store refused one. The
// Entra ID host is AZURE_AUTHORITY_HOST (national clouds), else the public
// cloud's; the metadata endpoint moves with AZURE_POD_IDENTITY_AUTHORITY_HOST.
// No text made here holds a key, a secret, a signature or a token.
#ifndef KESTREL_STORE_AZURE_CREDENTIALS_H_
#define KESTREL_STORE_AZURE_CREDENTIALS_H_

#include <memory>
#include <string>

#include "base/status.h"
#include "store/token_service.h"

namespace kestrel {

// The audience of every token asked for: Azure Storage, in every cloud.
inline constexpr char kStorageResource[] = "https://storage.azure.com/";
inline constexpr char kStorageScope[] = "https://storage.azure.com/.default";

// The last resort, taken when nothing else is configured.
inline constexpr char kAzureSourceManagedIdentity[] = "managed identity";

// What the configuration says about credentials.
struct AzureCredentialSettings {
  std::string account_key;
  std::string sas_token;
  std::string tenant_id;
  std::string client_id;
  std::string client_secret;
  std::string client_certificate_file;
};

// Entra ID access tokens of one source, renewed as they near expiry.
// Thread-safe.
class AzureTokenProvider {
 public:
  AzureTokenProvider(std::string source, RenewingCredential<std::string>::Fetch fetch,
                     const TokenServiceOptions& options)
      : source_(std::move(source)), tokens_(std::move(fetch), options) {}

  // A token to send as "Authorization: Bearer <token>".
  Result<std::string> Token() { return tokens_.Get(); }
  // The store refused `rejected`: the next Token() asks for a new one.
  void Invalidate(const std::string& rejected) { tokens_.Invalidate(rejected); }
  // e.g. "workload identity".
  const std::string& source() const { return source_; }

 private:
  const std::string source_;
  RenewingCredential<std::string> tokens_;
};

struct AzureAuthorization {
  enum class Kind { kSharedKey, kSas, kBearer };
  Kind kind = Kind::kSharedKey;
  std::string account_key;                     // kSharedKey: Base64, as configured
  std::string sas_token;                       // kSas: the query, without a leading "?"
  std::shared_ptr<AzureTokenProvider> tokens;  // kBearer
  // Which source, as messages name it: "the account key", "a SAS token",
  // "a service principal", "workload identity", "managed identity".
  std::string source;
  // The source with the setting that chose it, for the start-up line: e.g.
  // "shared key (account_key)", "SAS (sas_token)", "workload identity
  // (AZURE_FEDERATED_TOKEN_FILE)", "managed identity (instance metadata)".
  // Names settings and variables, never their secret values.
  std::string origin;
};

// Picks the source by the rules above, without asking any service yet.
// Fails on settings that cannot work: half a service principal, a tenant
// that cannot be part of a URL.
Result<AzureAuthorization> ResolveAzureAuthorization(const AzureCredentialSettings& settings,
                                                     const TokenServiceOptions& options);

}  // namespace kestrel

#endif  // KESTREL_STORE_AZURE_CREDENTIALS_H_
