#include "store/azure_credentials.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"

namespace kestrel {
namespace {

constexpr char kEntraService[] = "the Entra ID token endpoint";
constexpr char kImdsService[] = "the instance metadata token endpoint";
constexpr char kAppServiceService[] = "the managed identity endpoint (IDENTITY_ENDPOINT)";
constexpr char kDefaultAuthorityHost[] = "https://login.microsoftonline.com";
constexpr char kDefaultImdsHost[] = "http://169.254.169.254";
constexpr char kImdsApiVersion[] = "2018-02-01";
constexpr char kAppServiceApiVersion[] = "2019-08-01";
constexpr char kJwtBearer[] = "urn:ietf:params:oauth:client-assertion-type:jwt-bearer";
// A client certificate file holds a key and a chain: a few KiB.
constexpr size_t kMaxCertificateFileBytes = size_t{1} << 20;
// How long a signed client assertion may be presented.
constexpr int64_t kAssertionSeconds = 600;
// The most of a service's error description a message carries.
constexpr size_t kMaxDetail = 300;

using Fetch = RenewingCredential<std::string>::Fetch;
using Token = Expiring<std::string>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

std::string TrimTrailingSlashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// A tenant is a GUID or a domain name; anything else must not shape a URL.
bool IsValidTenant(std::string_view tenant) {
  return !tenant.empty() && tenant.size() <= 256 &&
         std::all_of(tenant.begin(), tenant.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.';
         });
}

std::string Base64Url(std::string_view bytes) {
  std::string text = EncodeBase64(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

// The error and the first line of its description from an OAuth error
// answer; these name the failure (AADSTS codes) and never echo a secret.
std::string OAuthErrorDetail(std::string_view body) {
  Result<JsonObject> json = ParseJsonObject(body);
  if (!json.ok()) return "";
  std::string detail = json->String("error").value_or("");
  std::string description = json->String("error_description").value_or("");
  description = description.substr(0, description.find_first_of("\r\n"));
  if (description.size() > kMaxDetail) description = description.substr(0, kMaxDetail) + "...";
  if (!description.empty()) detail += (detail.empty() ? "" : ": ") + description;
  return detail;
}

std::optional<int64_t> ParseSeconds(std::string_view text) {
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// An access token answer: access_token with expires_in (seconds from now)
// or expires_on (seconds since the epoch), as numbers or as texts.
Result<Token> ReadTokenAnswer(const HttpResponse& response, std::string_view service,
                              const Clock& clock) {
  if (response.status != 200) {
    return TokenServiceRefused(service, response, OAuthErrorDetail(response.body));
  }
  Result<JsonObject> json = ParseJsonObject(response.body);
  if (!json.ok()) return Status::Error(fmt::format("{}: {}", service, json.status()));
  Token token;
  token.value = json->String("access_token").value_or("");
  if (token.value.empty())
    return Status::Error(fmt::format("{} answered without a token", service));
  const Time now = clock.Now();
  if (std::optional<std::string> in = json->Scalar("expires_in")) {
    if (std::optional<int64_t> seconds = ParseSeconds(*in)) {
      token.expires = now.AddNanos(*seconds * 1'000'000'000);
    }
  }
  if (!token.expires) {
    if (std::optional<std::string> on = json->Scalar("expires_on")) {
      if (std::optional<int64_t> seconds = ParseSeconds(*on))
        token.expires = Time::FromUnix(*seconds, 0);
    }
  }
  if (!token.expires) {
    return Status::Error(fmt::format("{} answered without a usable expiry", service));
  }
  return token;
}

int NoPassphrase(char*, int, int, void*) { return -1; }

// A JWT that proves possession of the certificate's key to Entra ID: RS256,
// the certificate named by its SHA-1 thumbprint (x5t), addressed to the
// token endpoint.
Result<std::string> ClientAssertion(const std::string& pem, const std::string& client_id,
                                    const std::string& audience, const Time& now) {
  BioPtr key_bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  BioPtr cert_bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!key_bio || !cert_bio) return Status::Error("out of memory reading the client certificate");
  KeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, &NoPassphrase, nullptr),
             &EVP_PKEY_free);
  if (!key) {
    return Status::Error(
        "the client certificate file holds no private key that can be read (an unencrypted PEM "
        "key is needed)");
  }
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    return Status::Error("the client certificate's key must be an RSA key");
  }
  X509Ptr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, &NoPassphrase, nullptr), &X509_free);
  if (!cert) return Status::Error("the client certificate file holds no certificate");
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return Status::Error("the client certificate file's first certificate does not match its key");
  }
  unsigned char* der = nullptr;
  const int der_size = i2d_X509(cert.get(), &der);
  if (der_size <= 0) return Status::Error("the client certificate cannot be encoded");
  unsigned char thumbprint[EVP_MAX_MD_SIZE];
  unsigned int thumbprint_size = 0;
  const int digested = EVP_Digest(der, static_cast<size_t>(der_size), thumbprint, &thumbprint_size,
                                  EVP_sha1(), nullptr);
  OPENSSL_free(der);
  if (digested != 1) return Status::Error("the client certificate's thumbprint cannot be made");

  unsigned char id[16];
  if (RAND_bytes(id, sizeof(id)) != 1)
    return Status::Error("no random bytes for a client assertion");
  const std::string header = fmt::format(
      R"({{"alg":"RS256","typ":"JWT","x5t":{}}})",
      JsonQuote(Base64Url(std::string_view(reinterpret_cast<char*>(thumbprint), thumbprint_size))));
  const int64_t issued = now.unix_seconds();
  const std::string claims =
      fmt::format(R"({{"aud":{},"iss":{},"sub":{},"jti":{},"nbf":{},"iat":{},"exp":{}}})",
                  JsonQuote(audience), JsonQuote(client_id), JsonQuote(client_id),
                  JsonQuote(HexLower(std::string_view(reinterpret_cast<char*>(id), sizeof(id)))),
                  issued, issued, issued + kAssertionSeconds);
  const std::string signing_input = Base64Url(header) + "." + Base64Url(claims);

  MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  size_t signature_size = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &signature_size,
                     reinterpret_cast<const unsigned char*>(signing_input.data()),
                     signing_input.size()) != 1) {
    return Status::Error("the client assertion cannot be signed");
  }
  std::string signature(signature_size, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &signature_size,
                     reinterpret_cast<const unsigned char*>(signing_input.data()),
                     signing_input.size()) != 1) {
    return Status::Error("the client assertion cannot be signed");
  }
  signature.resize(signature_size);
  return signing_input + "." + Base64Url(signature);
}

std::string AuthorityHost(const TokenServiceOptions& options) {
  return TrimTrailingSlashes(
      options.Getenv("AZURE_AUTHORITY_HOST").value_or(kDefaultAuthorityHost));
}

// How a client proves itself to the token endpoint: a secret, a certificate
// file, or a federated token file.
struct ClientProof {
  enum class Kind { kSecret, kCertificateFile, kFederatedTokenFile };
  Kind kind;
  std::string value;  // the secret, or the file's path
};

Fetch EntraFetch(std::string tenant, std::string client_id, ClientProof proof,
                 const TokenServiceOptions& options) {
  return [=]() -> Result<Token> {
    const std::string endpoint =
        fmt::format("{}/{}/oauth2/v2.0/token", AuthorityHost(options), tenant);
    std::vector<std::pair<std::string, std::string>> form = {
        {"grant_type", "client_credentials"}, {"client_id", client_id}, {"scope", kStorageScope}};
    switch (proof.kind) {
      case ClientProof::Kind::kSecret:
        form.emplace_back("client_secret", proof.value);
        break;
      case ClientProof::Kind::kCertificateFile: {
        Result<std::string> pem = ReadTokenFile(*options.fs, proof.value, kMaxCertificateFileBytes,
                                                "the client certificate file");
        if (!pem.ok()) return pem.status();
        Result<std::string> assertion =
            ClientAssertion(*pem, client_id, endpoint, options.clock->Now());
        OPENSSL_cleanse(pem->data(), pem->size());
        if (!assertion.ok()) return assertion.status();
        form.emplace_back("client_assertion_type", kJwtBearer);
        form.emplace_back("client_assertion", *assertion);
        break;
      }
      case ClientProof::Kind::kFederatedTokenFile: {
        // Read afresh each time: the platform rotates the file.
        Result<std::string> token =
            ReadTokenFile(*options.fs, proof.value, kMaxTokenFileBytes, "the federated token file");
        if (!token.ok()) return token.status();
        form.emplace_back("client_assertion_type", kJwtBearer);
        form.emplace_back("client_assertion", *token);
        break;
      }
    }
    HttpRequest request;
    request.method = "POST";
    request.url = endpoint;
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                       {"Accept", "application/json"}};
    request.body = FormEncode(form);
    Result<HttpResponse> answer = AskTokenService(options, std::move(request), kEntraService);
    if (!answer.ok()) return answer.status();
    return ReadTokenAnswer(*answer, kEntraService, *options.clock);
  };
}

Fetch ManagedIdentityFetch(std::string client_id, const TokenServiceOptions& options) {
  return [=]() -> Result<Token> {
    HttpRequest request;
    const char* service;
    std::vector<std::pair<std::string, std::string>> query;
    const std::optional<std::string> endpoint = options.Getenv("IDENTITY_ENDPOINT");
    const std::optional<std::string> header = options.Getenv("IDENTITY_HEADER");
    if (endpoint && header) {
      service = kAppServiceService;
      if (header->find_first_of("\r\n") != std::string::npos) {
        return Status::Error("IDENTITY_HEADER holds a line break");
      }
      request.url = *endpoint;
      request.headers = {{"X-IDENTITY-HEADER", *header}};
      query = {{"api-version", kAppServiceApiVersion}, {"resource", kStorageResource}};
    } else {
      service = kImdsService;
      request.url =
          TrimTrailingSlashes(
              options.Getenv("AZURE_POD_IDENTITY_AUTHORITY_HOST").value_or(kDefaultImdsHost)) +
          "/metadata/identity/oauth2/token";
      request.headers = {{"Metadata", "true"}};
      query = {{"api-version", kImdsApiVersion}, {"resource", kStorageResource}};
    }
    if (!client_id.empty()) query.emplace_back("client_id", client_id);
    request.url += (request.url.find('?') == std::string::npos ? "?" : "&") + FormEncode(query);
    request.headers.emplace_back("Accept", "application/json");
    Result<HttpResponse> answer = AskTokenService(options, std::move(request), service);
    if (!answer.ok()) return answer.status();
    return ReadTokenAnswer(*answer, service, *options.clock);
  };
}

}  // namespace

Result<AzureAuthorization> ResolveAzureAuthorization(const AzureCredentialSettings& settings,
                                                     const TokenServiceOptions& options) {
  AzureAuthorization auth;
  if (!settings.account_key.empty()) {
    auth.kind = AzureAuthorization::Kind::kSharedKey;
    auth.account_key = settings.account_key;
    auth.source = "the account key";
    auth.origin = "shared key (account_key)";
    return auth;
  }
  if (!settings.sas_token.empty()) {
    auth.kind = AzureAuthorization::Kind::kSas;
    auth.sas_token =
        settings.sas_token.front() == '?' ? settings.sas_token.substr(1) : settings.sas_token;
    if (auth.sas_token.empty() || auth.sas_token.find_first_of("#\r\n ") != std::string::npos) {
      return Status::Error("azure: sas_token is not a query text");
    }
    auth.source = "a SAS token";
    auth.origin = "SAS (sas_token)";
    return auth;
  }
  auth.kind = AzureAuthorization::Kind::kBearer;
  const auto bearer = [&](const char* source, std::string origin, Fetch fetch) {
    auth.source = source;
    auth.origin = std::move(origin);
    auth.tokens = std::make_shared<AzureTokenProvider>(source, std::move(fetch), options);
    return auth;
  };
  const auto tenant_checked = [](const std::string& tenant) -> Status {
    if (!IsValidTenant(tenant)) {
      return Status::Error(
          fmt::format("azure: tenant id {} is not a tenant GUID or domain", tenant));
    }
    return Status::OK();
  };

  // A service principal in the configuration. A client_id alone names a
  // user-assigned identity instead.
  const bool has_proof =
      !settings.client_secret.empty() || !settings.client_certificate_file.empty();
  if (!settings.tenant_id.empty() || has_proof) {
    if (settings.tenant_id.empty() || settings.client_id.empty() || !has_proof) {
      return Status::Error(
          "azure: a service principal needs tenant_id, client_id, and client_secret or "
          "client_certificate_file");
    }
    if (Status s = tenant_checked(settings.tenant_id); !s.ok()) return s;
    const ClientProof proof =
        settings.client_secret.empty()
            ? ClientProof{ClientProof::Kind::kCertificateFile, settings.client_certificate_file}
            : ClientProof{ClientProof::Kind::kSecret, settings.client_secret};
    return bearer("a service principal",
                  settings.client_secret.empty()
                      ? "service principal from the configuration (client_certificate_file)"
                      : "service principal from the configuration (client_secret)",
                  EntraFetch(settings.tenant_id, settings.client_id, proof, options));
  }

  const std::optional<std::string> env_tenant = options.Getenv("AZURE_TENANT_ID");
  const std::optional<std::string> env_client = options.Getenv("AZURE_CLIENT_ID");
  const std::string client_id =
      settings.client_id.empty() ? env_client.value_or("") : settings.client_id;
  const std::optional<std::string> env_secret = options.Getenv("AZURE_CLIENT_SECRET");
  const std::optional<std::string> env_certificate =
      options.Getenv("AZURE_CLIENT_CERTIFICATE_PATH");
  if (env_tenant && !client_id.empty() && (env_secret || env_certificate)) {
    if (Status s = tenant_checked(*env_tenant); !s.ok()) return s;
    const ClientProof proof =
        env_secret ? ClientProof{ClientProof::Kind::kSecret, *env_secret}
                   : ClientProof{ClientProof::Kind::kCertificateFile, *env_certificate};
    return bearer("a service principal",
                  env_secret ? "service principal from the environment (AZURE_CLIENT_SECRET)"
                             : "service principal from the environment "
                               "(AZURE_CLIENT_CERTIFICATE_PATH)",
                  EntraFetch(*env_tenant, client_id, proof, options));
  }

  if (std::optional<std::string> token_file = options.Getenv("AZURE_FEDERATED_TOKEN_FILE")) {
    if (!env_tenant || client_id.empty()) {
      return Status::Error(
          "azure: AZURE_FEDERATED_TOKEN_FILE is set without AZURE_TENANT_ID and AZURE_CLIENT_ID");
    }
    if (Status s = tenant_checked(*env_tenant); !s.ok()) return s;
    return bearer("workload identity", "workload identity (AZURE_FEDERATED_TOKEN_FILE)",
                  EntraFetch(*env_tenant, client_id,
                             {ClientProof::Kind::kFederatedTokenFile, *token_file}, options));
  }

  // The same choice as ManagedIdentityFetch makes at each request.
  const bool app_service = options.Getenv("IDENTITY_ENDPOINT") && options.Getenv("IDENTITY_HEADER");
  std::string origin =
      fmt::format("managed identity ({}", app_service ? "IDENTITY_ENDPOINT" : "instance metadata");
  // A client id names the identity, and is no secret.
  if (!client_id.empty()) origin += fmt::format(", client id {}", client_id);
  origin += ")";
  return bearer(kAzureSourceManagedIdentity, std::move(origin),
                ManagedIdentityFetch(client_id, options));
}

}  // namespace kestrel
