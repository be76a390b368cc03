#include "store/aws_credentials.h"

#include <fmt/format.h>

#include <pugixml.hpp>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"

namespace kestrel {
namespace {

constexpr char kStsService[] = "STS";
constexpr char kStsApiVersion[] = "2011-06-15";
constexpr char kImdsService[] = "the instance metadata service";
constexpr char kContainerService[] = "the container credentials endpoint";
constexpr char kDefaultImdsEndpoint[] = "http://169.254.169.254";
constexpr char kDefaultImdsIpv6Endpoint[] = "http://[fd00:ec2::254]";
constexpr char kContainerHost[] = "http://169.254.170.2";
// The session token lives this long; one per renewal is asked for.
constexpr char kImdsTokenTtlSeconds[] = "21600";
constexpr int kAssumedRoleSeconds = 3600;

using Fetch = RenewingCredential<AwsCredentials>::Fetch;
using Temporary = Expiring<AwsCredentials>;

// The hosts a full container URI may name over plain HTTP: the loopback
// addresses and the ECS and EKS Pod Identity agents' link-local ones.
bool IsAllowedContainerHost(std::string_view host) {
  if (host == "localhost" || host == "::1" || host == "169.254.170.2" || host == "169.254.170.23" ||
      host == "fd00:ec2::23") {
    return true;
  }
  return host.starts_with("127.");
}

std::string TrimTrailingSlashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// STS's regional endpoint, or the one the environment names.
std::string StsEndpoint(const TokenServiceOptions& options, const std::string& region) {
  for (const char* name : {"AWS_ENDPOINT_URL_STS", "AWS_ENDPOINT_URL"}) {
    if (std::optional<std::string> url = options.Getenv(name)) return TrimTrailingSlashes(*url);
  }
  const char* domain = region.starts_with("cn-") ? "amazonaws.com.cn" : "amazonaws.com";
  return fmt::format("https://sts.{}.{}", region, domain);
}

std::string StsRegion(const AwsCredentialSettings& settings, const TokenServiceOptions& options) {
  if (!settings.region.empty()) return settings.region;
  for (const char* name : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
    if (std::optional<std::string> region = options.Getenv(name)) return *region;
  }
  return "us-east-1";
}

// "Credentials" of an STS answer, or the failure its error document gives.
Result<Temporary> ReadStsAnswer(const HttpResponse& response, std::string_view action) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_buffer(response.body.data(), response.body.size());
  const std::string service = fmt::format("{} {}", kStsService, action);
  if (response.status < 200 || response.status >= 300) {
    const pugi::xml_node error = doc.child("ErrorResponse").child("Error");
    std::string detail;
    if (parsed && error) {
      detail = error.child_value("Code");
      const std::string message = error.child_value("Message");
      if (!message.empty()) detail += ": " + message;
    }
    return TokenServiceRefused(service, response, detail);
  }
  const std::string result_name = fmt::format("{}Result", action);
  const pugi::xml_node credentials = doc.child(fmt::format("{}Response", action).c_str())
                                         .child(result_name.c_str())
                                         .child("Credentials");
  Temporary out;
  out.value.access_key_id = credentials.child_value("AccessKeyId");
  out.value.secret_access_key = credentials.child_value("SecretAccessKey");
  out.value.session_token = credentials.child_value("SessionToken");
  if (!parsed || out.value.access_key_id.empty() || out.value.secret_access_key.empty() ||
      out.value.session_token.empty()) {
    return Status::Error(fmt::format("{} answered without credentials", service));
  }
  Result<Time> expires = ParseRFC3339(credentials.child_value("Expiration"));
  if (!expires.ok()) {
    return Status::Error(fmt::format("{} answered with an unreadable expiry", service));
  }
  out.expires = *expires;
  return out;
}

// The credentials of a metadata answer (instance or container): JSON with
// AccessKeyId, SecretAccessKey, Token and Expiration.
Result<Temporary> ReadMetadataCredentials(std::string_view body, std::string_view service) {
  Result<JsonObject> json = ParseJsonObject(body);
  if (!json.ok()) return Status::Error(fmt::format("{}: {}", service, json.status()));
  if (std::optional<std::string> code = json->String("Code"); code && *code != "Success") {
    return Status::Error(fmt::format("{} answered with code {}", service, *code));
  }
  Temporary out;
  out.value.access_key_id = json->String("AccessKeyId").value_or("");
  out.value.secret_access_key = json->String("SecretAccessKey").value_or("");
  out.value.session_token = json->String("Token").value_or("");
  if (out.value.access_key_id.empty() || out.value.secret_access_key.empty()) {
    return Status::Error(fmt::format("{} answered without credentials", service));
  }
  if (std::optional<std::string> expiration = json->String("Expiration")) {
    Result<Time> expires = ParseRFC3339(*expiration);
    if (!expires.ok()) {
      return Status::Error(fmt::format("{} answered with an unreadable expiry", service));
    }
    out.expires = *expires;
  }
  return out;
}

HttpRequest StsRequest(const std::string& endpoint,
                       std::vector<std::pair<std::string, std::string>> form) {
  HttpRequest request;
  request.method = "POST";
  request.url = endpoint + "/";
  request.body = FormEncode(form);
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
                     {"Accept", "application/xml"}};
  return request;
}

std::string SessionName(const TokenServiceOptions& options) {
  if (std::optional<std::string> name = options.Getenv("AWS_ROLE_SESSION_NAME")) return *name;
  const Time now = options.clock->Now();
  return fmt::format("kestrel-relay-{}", now.unix_seconds());
}

Fetch WebIdentityFetch(std::string token_file, std::string role_arn, std::string region,
                       const TokenServiceOptions& options) {
  return [=]() -> Result<Temporary> {
    // Read afresh each time: the platform replaces the token well before it
    // expires, and an old one is refused.
    Result<std::string> token =
        ReadTokenFile(*options.fs, token_file, kMaxTokenFileBytes, "the web identity token file");
    if (!token.ok()) return token.status();
    HttpRequest request =
        StsRequest(StsEndpoint(options, region), {{"Action", "AssumeRoleWithWebIdentity"},
                                                  {"Version", kStsApiVersion},
                                                  {"RoleArn", role_arn},
                                                  {"RoleSessionName", SessionName(options)},
                                                  {"WebIdentityToken", *token}});
    Result<HttpResponse> answer =
        AskTokenService(options, std::move(request), "STS AssumeRoleWithWebIdentity");
    if (!answer.ok()) return answer.status();
    return ReadStsAnswer(*answer, "AssumeRoleWithWebIdentity");
  };
}

Fetch AssumeRoleFetch(std::shared_ptr<AwsCredentialsProvider> base, std::string role_arn,
                      std::string external_id, std::string region,
                      const TokenServiceOptions& options) {
  return [=]() -> Result<Temporary> {
    Result<AwsCredentials> credentials = base->Get();
    if (!credentials.ok()) return credentials.status();
    std::vector<std::pair<std::string, std::string>> form = {
        {"Action", "AssumeRole"},
        {"Version", kStsApiVersion},
        {"RoleArn", role_arn},
        {"RoleSessionName", SessionName(options)},
        {"DurationSeconds", std::to_string(kAssumedRoleSeconds)}};
    if (!external_id.empty()) form.emplace_back("ExternalId", external_id);
    const std::string endpoint = StsEndpoint(options, region);
    Result<ParsedUrl> url = ParseHttpUrl(endpoint, "the STS endpoint");
    if (!url.ok()) return url.status();
    HttpRequest request = StsRequest(endpoint, std::move(form));

    SigningRequest signing;
    signing.method = "POST";
    signing.encoded_path = url->path.empty() ? "/" : url->path + "/";
    signing.payload_sha256 = Sha256Hex(request.body);
    signing.headers = {{"Content-Type", request.headers[0].second},
                       {"Host", url->authority},
                       {"x-amz-date", AmzDate(options.clock->Now())}};
    AddSessionToken(*credentials, &signing.headers);
    const Signature sig = SignV4(signing, *credentials, region, "sts", signing.headers[2].second);
    request.headers = signing.headers;
    request.headers.emplace_back("Accept", "application/xml");
    request.headers.emplace_back("Authorization", sig.authorization);
    Result<HttpResponse> answer = AskTokenService(options, std::move(request), "STS AssumeRole");
    if (!answer.ok()) return answer.status();
    Result<Temporary> assumed = ReadStsAnswer(*answer, "AssumeRole");
    // The base credentials were refused for what they are, not for the role:
    // the next attempt renews them first.
    if (!assumed.ok() && assumed.status().message().find("ExpiredToken") != std::string::npos) {
      base->Invalidate(*credentials);
    }
    return assumed;
  };
}

Fetch ContainerFetch(std::string url, const TokenServiceOptions& options) {
  return [=]() -> Result<Temporary> {
    HttpRequest request;
    request.url = url;
    std::optional<std::string> authorization;
    if (std::optional<std::string> file =
            options.Getenv("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
      Result<std::string> token = ReadTokenFile(*options.fs, *file, kMaxTokenFileBytes,
                                                "the container authorization token file");
      if (!token.ok()) return token.status();
      authorization = *token;
    } else {
      authorization = options.Getenv("AWS_CONTAINER_AUTHORIZATION_TOKEN");
    }
    if (authorization) {
      if (authorization->find_first_of("\r\n") != std::string::npos) {
        return Status::Error("the container authorization token holds a line break");
      }
      request.headers.emplace_back("Authorization", *authorization);
    }
    request.headers.emplace_back("Accept", "application/json");
    Result<HttpResponse> answer = AskTokenService(options, std::move(request), kContainerService);
    if (!answer.ok()) return answer.status();
    if (answer->status != 200) return TokenServiceRefused(kContainerService, *answer);
    return ReadMetadataCredentials(answer->body, kContainerService);
  };
}

Fetch InstanceMetadataFetch(std::string endpoint, const TokenServiceOptions& options) {
  return [=]() -> Result<Temporary> {
    HttpRequest token_request;
    token_request.method = "PUT";
    token_request.url = endpoint + "/latest/api/token";
    token_request.headers = {{"X-aws-ec2-metadata-token-ttl-seconds", kImdsTokenTtlSeconds}};
    Result<HttpResponse> token = AskTokenService(options, std::move(token_request), kImdsService);
    if (!token.ok()) return token.status();
    if (token->status != 200 || token->body.empty()) {
      return TokenServiceRefused(kImdsService, *token, "no session token (IMDSv2)");
    }
    const auto get = [&](const std::string& path) {
      HttpRequest request;
      request.url = endpoint + path;
      request.headers = {{"X-aws-ec2-metadata-token", token->body}};
      return AskTokenService(options, std::move(request), kImdsService);
    };
    constexpr char kRolesPath[] = "/latest/meta-data/iam/security-credentials/";
    Result<HttpResponse> roles = get(kRolesPath);
    if (!roles.ok()) return roles.status();
    if (roles->status == 404) {
      return Status::NotFound(
          fmt::format("{}: no IAM role is attached to this instance", kImdsService));
    }
    if (roles->status != 200) return TokenServiceRefused(kImdsService, *roles);
    std::string role = roles->body.substr(0, roles->body.find('\n'));
    while (!role.empty() && (role.back() == '\r' || role.back() == ' ')) role.pop_back();
    if (role.empty()) {
      return Status::NotFound(
          fmt::format("{}: no IAM role is attached to this instance", kImdsService));
    }
    Result<HttpResponse> credentials = get(kRolesPath + UriEncode(role, false));
    if (!credentials.ok()) return credentials.status();
    if (credentials->status != 200) return TokenServiceRefused(kImdsService, *credentials);
    return ReadMetadataCredentials(credentials->body, kImdsService);
  };
}

// The source before any role is assumed on top of it.
Result<std::shared_ptr<AwsCredentialsProvider>> ResolveSource(const AwsCredentialSettings& settings,
                                                              const std::string& region,
                                                              const TokenServiceOptions& options) {
  const auto fixed = [&](const char* source, AwsCredentials credentials, const char* origin) {
    return std::make_shared<AwsCredentialsProvider>(
        source, false,
        [credentials]() -> Result<Temporary> {
          return Temporary{credentials, {}};
        },
        options, origin);
  };
  if (!settings.access_key_id.empty() || !settings.secret_access_key.empty()) {
    // Half a key pair is a missing setting, as it always was.
    if (settings.access_key_id.empty() || settings.secret_access_key.empty()) {
      return Status::NotFound(
          "AWS credentials in the configuration need both access_key_id and secret_access_key");
    }
    return fixed(kAwsSourceConfiguration,
                 {settings.access_key_id, settings.secret_access_key, settings.session_token},
                 "static keys from the configuration");
  }
  const std::optional<std::string> key_id = options.Getenv("AWS_ACCESS_KEY_ID");
  const std::optional<std::string> secret = options.Getenv("AWS_SECRET_ACCESS_KEY");
  if (key_id || secret) {
    if (!key_id || !secret) {
      return Status::Error(
          "AWS credentials in the environment need both AWS_ACCESS_KEY_ID and "
          "AWS_SECRET_ACCESS_KEY");
    }
    return fixed(kAwsSourceEnvironment,
                 {*key_id, *secret, options.Getenv("AWS_SESSION_TOKEN").value_or("")},
                 "static keys from the environment (AWS_ACCESS_KEY_ID)");
  }
  if (std::optional<std::string> token_file = options.Getenv("AWS_WEB_IDENTITY_TOKEN_FILE")) {
    std::optional<std::string> role = options.Getenv("AWS_ROLE_ARN");
    if (!role) return Status::Error("AWS_WEB_IDENTITY_TOKEN_FILE is set without AWS_ROLE_ARN");
    return std::make_shared<AwsCredentialsProvider>(
        kAwsSourceWebIdentity, false, WebIdentityFetch(*token_file, *role, region, options),
        options, "web identity (AWS_WEB_IDENTITY_TOKEN_FILE)");
  }
  std::optional<std::string> container_url;
  const char* container_origin = "container credentials (AWS_CONTAINER_CREDENTIALS_RELATIVE_URI)";
  if (std::optional<std::string> relative =
          options.Getenv("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
    container_url = kContainerHost + (relative->starts_with("/") ? *relative : "/" + *relative);
  } else if (std::optional<std::string> full =
                 options.Getenv("AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
    Result<ParsedUrl> url = ParseHttpUrl(*full, "AWS_CONTAINER_CREDENTIALS_FULL_URI");
    if (!url.ok()) return url.status();
    if (url->scheme == "http" && !IsAllowedContainerHost(url->host)) {
      return Status::Error(fmt::format(
          "AWS_CONTAINER_CREDENTIALS_FULL_URI may name {} over http only with a loopback or "
          "container agent address; use https",
          url->host));
    }
    container_url = *full;
    container_origin = "container credentials (AWS_CONTAINER_CREDENTIALS_FULL_URI)";
  }
  if (container_url) {
    return std::make_shared<AwsCredentialsProvider>(kAwsSourceContainer, false,
                                                    ContainerFetch(*container_url, options),
                                                    options, container_origin);
  }
  if (std::optional<std::string> disabled = options.Getenv("AWS_EC2_METADATA_DISABLED");
      disabled && AsciiLower(*disabled) == "true") {
    return Status::NotFound(
        "no AWS credentials are configured and AWS_EC2_METADATA_DISABLED is set");
  }
  std::string endpoint = kDefaultImdsEndpoint;
  if (std::optional<std::string> mode = options.Getenv("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE");
      mode && AsciiLower(*mode) == "ipv6") {
    endpoint = kDefaultImdsIpv6Endpoint;
  }
  if (std::optional<std::string> url = options.Getenv("AWS_EC2_METADATA_SERVICE_ENDPOINT")) {
    if (Result<ParsedUrl> parsed = ParseHttpUrl(*url, "AWS_EC2_METADATA_SERVICE_ENDPOINT");
        !parsed.ok()) {
      return parsed.status();
    }
    endpoint = TrimTrailingSlashes(*url);
  }
  return std::make_shared<AwsCredentialsProvider>(kAwsSourceInstanceMetadata, true,
                                                  InstanceMetadataFetch(endpoint, options), options,
                                                  "instance metadata (IMDSv2)");
}

}  // namespace

Result<std::shared_ptr<AwsCredentialsProvider>> ResolveAwsCredentials(
    const AwsCredentialSettings& settings, const TokenServiceOptions& options) {
  const std::string region = StsRegion(settings, options);
  Result<std::shared_ptr<AwsCredentialsProvider>> source = ResolveSource(settings, region, options);
  if (!source.ok() || settings.role_arn.empty()) return source;
  std::shared_ptr<AwsCredentialsProvider> base = *source;
  return std::make_shared<AwsCredentialsProvider>(
      fmt::format("{}, as role {}", base->source(), settings.role_arn),
      base->from_instance_metadata(),
      AssumeRoleFetch(base, settings.role_arn, settings.external_id, region, options), options,
      fmt::format("{}, assuming role {}", base->origin(), settings.role_arn));
}

}  // namespace kestrel
