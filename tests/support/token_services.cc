/*
 * Fakes of the credential and token endpoints a client talks to, each served by a FaultHttpServer
 * with keep-alive on, plus helpers that parse forms and check AWS SigV4 signatures and JWT client
 * assertions. Each fake installs a Handle that runs with mu_ held and checks a request in a fixed
 * order. It either answers with credentials or calls Reject, which records a reason for
 * rejections(). Credentials and tokens come from NextCredentials or NextToken, which share one
 * issue counter and the configured lifetime and expect mu_ to be held already. Delayed applies the
 * configured delay to every answer, rejections included.
 */
#include "support/token_services.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/encoding.h"
#include "base/json.h"
#include "support/daemon.h"
#include "support/fakes.h"

namespace kestrel::testing {
namespace {

// {0} is the action, so element names follow it: "AssumeRole" gives AssumeRoleResponse and
// AssumeRoleResult around the credentials. The expiry is printed in UTC as RFC 3339.
std::string StsCredentialsXml(const std::string& action, const AwsCredentials& c,
                              const Time& expires) {
  return fmt::format(
      "<{0}Response xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><{0}Result>"
      "<Credentials><AccessKeyId>{1}</AccessKeyId><SecretAccessKey>{2}</SecretAccessKey>"
      "<SessionToken>{3}</SessionToken><Expiration>{4}</Expiration></Credentials>"
      "</{0}Result><ResponseMetadata><RequestId>r-1</RequestId></ResponseMetadata></{0}Response>",
      action, c.access_key_id, c.secret_access_key, c.session_token,
      FormatRFC3339(expires.InUTC()));
}

// Code and message are inserted as they are, with no XML escaping.
std::string StsErrorXml(const std::string& code, const std::string& message) {
  return fmt::format(
      "<ErrorResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><Error><Type>Sender"
      "</Type><Code>{}</Code><Message>{}</Message></Error><RequestId>r-2</RequestId>"
      "</ErrorResponse>",
      code, message);
}

// Every string value passes through JsonQuote, so keys and tokens are escaped and quoted; the
// other fields are fixed.
std::string MetadataCredentialsJson(const AwsCredentials& c, const Time& expires) {
  return fmt::format(R"({{"Code":"Success","LastUpdated":"2024-03-05T10:00:00Z","Type":"AWS-HMAC",)"
                     R"("AccessKeyId":{},"SecretAccessKey":{},"Token":{},"Expiration":{}}})",
                     JsonQuote(c.access_key_id), JsonQuote(c.secret_access_key),
                     JsonQuote(c.session_token), JsonQuote(FormatRFC3339(expires.InUTC())));
}

// The error_codes list is the same whatever the error.
std::string OAuthError(const std::string& error, const std::string& description) {
  return fmt::format(R"({{"error":{},"error_description":{},"error_codes":[7000215]}})",
                     JsonQuote(error), JsonQuote(description));
}

// Turns base64url back into standard base64 and restores padding before a strict decode: a
// 6-character text gains two '=' to make 8. Any text the strict decoder refuses gives nullopt.
std::optional<std::string> Base64UrlDecode(std::string text) {
  std::replace(text.begin(), text.end(), '-', '+');
  std::replace(text.begin(), text.end(), '_', '/');
  while (text.size() % 4 != 0) text.push_back('=');
  Result<std::string> decoded = DecodeBase64Strict(text);
  if (!decoded.ok()) return std::nullopt;
  return *decoded;
}

// The inverse of Base64UrlDecode, with padding stripped: 20 bytes, which are 28 characters in
// base64 with one '=', come out as 27.
std::string Base64Url(std::string_view bytes) {
  std::string text = EncodeBase64(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

// "20240305T100000Z" as a time.
std::optional<Time> ParseAmzDate(const std::string& text) {
  // Only the shape is checked; the fields are read with stoi and handed to FromCivil with offset
  // 0.
  if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') return std::nullopt;
  CivilTime c;
  c.year = std::stoi(text.substr(0, 4));
  c.month = std::stoi(text.substr(4, 2));
  c.day = std::stoi(text.substr(6, 2));
  c.hour = std::stoi(text.substr(9, 2));
  c.minute = std::stoi(text.substr(11, 2));
  c.second = std::stoi(text.substr(13, 2));
  return Time::FromCivil(c, 0);
}

// Both split a request target at the first '?': "/a?x=1" gives "/a" and "x=1"; with no '?' the
// query is empty.
std::string PathOf(const std::string& target) { return target.substr(0, target.find('?')); }
std::string QueryOf(const std::string& target) {
  const size_t q = target.find('?');
  return q == std::string::npos ? "" : target.substr(q + 1);
}

}  // namespace

// Splits on '&' and turns '+' into spaces before percent-decoding, so an encoded "%2B" stays a
// plus; each pair splits at its first '='. "a=1&b&a=2" gives a="2", b="": later duplicates
// overwrite, a pair without '=' gets an empty value, and an empty piece gives an empty key.
std::map<std::string, std::string> ParseForm(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    const size_t amp = std::min(text.find('&'), text.size());
    std::string pair(text.substr(0, amp));
    std::replace(pair.begin(), pair.end(), '+', ' ');
    const size_t eq = pair.find('=');
    out[PercentDecode(pair.substr(0, eq))] =
        eq == std::string::npos ? "" : PercentDecode(pair.substr(eq + 1));
    // min keeps the last pair, which has no '&' after it, from stepping past the end.
    text.remove_prefix(std::min(amp + 1, text.size()));
  }
  return out;
}

// Returns an empty string when the request carries a valid SigV4 signature by signer for service,
// otherwise a short reason that Reject records.
std::string VerifySigV4(const RecordedRequest& request, const AwsCredentials& signer,
                        const std::string& service, const Time& now) {
  const std::string authorization = request.Header("Authorization");
  // Reads "name=" up to the next comma; for the last field find gives npos, so the rest of the
  // header is taken.
  const auto field = [&](const std::string& name) -> std::string {
    const size_t at = authorization.find(name + "=");
    if (at == std::string::npos) return "";
    const size_t start = at + name.size() + 1;
    return authorization.substr(start, authorization.find(',', start) - start);
  };
  const std::string credential = field("Credential");
  const std::string signed_headers = field("SignedHeaders");
  const std::string signature = field("Signature");
  if (authorization.rfind("AWS4-HMAC-SHA256 ", 0) != 0 || credential.empty()) return "unsigned";
  std::vector<std::string> scope;
  std::stringstream parts(credential);
  // The scope is key id, date, region, service and "aws4_request", in that order. Only the region,
  // scope[2], goes unchecked and is passed on to SignV4.
  for (std::string part; std::getline(parts, part, '/');) scope.push_back(part);
  if (scope.size() != 5 || scope[0] != signer.access_key_id || scope[3] != service ||
      scope[4] != "aws4_request") {
    return "credential scope " + credential;
  }
  const std::string amz_date = request.Header("x-amz-date");
  const std::optional<Time> signed_at = ParseAmzDate(amz_date);
  // The date part of x-amz-date must equal the scope date, and the signing time may be at most 300
  // seconds from now in either direction.
  if (!signed_at || amz_date.substr(0, 8) != scope[1] ||
      std::llabs(signed_at->unix_seconds() - now.unix_seconds()) > 300) {
    return "date " + amz_date;
  }
  SigningRequest signing;
  signing.method = request.method;
  signing.encoded_path = PathOf(request.target);
  for (const auto& [name, value] : ParseForm(QueryOf(request.target))) {
    signing.query.emplace_back(name, value);
  }
  // A sent x-amz-content-sha256 is used as given; otherwise the body is hashed.
  signing.payload_sha256 = request.Header("x-amz-content-sha256").empty()
                               ? Sha256Hex(request.body)
                               : request.Header("x-amz-content-sha256");
  std::stringstream names(signed_headers);
  bool token_signed = false;
  for (std::string name; std::getline(names, name, ';');) {
    // Headers enter the signing request in the order SignedHeaders lists them, with the values the
    // request carries.
    signing.headers.emplace_back(name, request.Header(name));
    token_signed = token_signed || name == "x-amz-security-token";
  }
  // This is a substring test: any signed header name containing "host" satisfies it.
  if (signed_headers.find("host") == std::string::npos) return "host not signed";
  // When the signer has a session token, the token header must both be signed and equal that
  // token.
  if (!signer.session_token.empty() &&
      (!token_signed || request.Header("x-amz-security-token") != signer.session_token)) {
    return "session token not signed";
  }
  // The signature is recomputed from the same inputs and compared as text.
  const Signature expected = SignV4(signing, signer, scope[2], service, amz_date);
  if (expected.signature != signature) return "signature";
  return "";
}

// Only tokens from NextCredentials are recorded; tokens from NextToken never appear here.
std::optional<Time> FakeTokenService::ExpiryOf(const std::string& session_token) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = expiries_.find(session_token);
  if (it == expiries_.end()) return std::nullopt;
  return it->second;
}

FakeTokenService::FakeTokenService(const Clock* clock)
    : clock_(clock), server_(std::make_unique<FaultHttpServer>()) {
  server_->SetKeepAlive(true);
}

std::vector<std::string> FakeTokenService::rejections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return rejections_;
}

int FakeTokenService::issued() const {
  std::lock_guard<std::mutex> lock(mu_);
  return issued_;
}

void FakeTokenService::SetLifetime(std::chrono::seconds lifetime) {
  std::lock_guard<std::mutex> lock(mu_);
  lifetime_ = lifetime;
}

void FakeTokenService::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mu_);
  delay_ = delay;
}

CannedAnswer FakeTokenService::Reject(int status, std::string reason, std::string why,
                                      std::string body) {
  // Must be called with mu_ held: rejections_ is written without taking the lock, because every
  // Handle already holds it.
  rejections_.push_back(std::move(why));
  return Delayed(CannedAnswer{status, std::move(reason), {}, std::move(body)});
}

CannedAnswer FakeTokenService::Delayed(CannedAnswer answer) const {
  // A zero or negative delay leaves the answer immediate.
  return delay_.count() > 0 ? answer.WithDelay(delay_) : answer;
}

// Once a key id is set, later credential sets reuse this key and secret and differ only in their
// session token; an empty key id restores numbered keys.
void FakeTokenService::IssueKeys(std::string access_key_id, std::string secret_access_key) {
  std::lock_guard<std::mutex> lock(mu_);
  fixed_key_id_ = std::move(access_key_id);
  fixed_secret_ = std::move(secret_access_key);
}

AwsCredentials FakeTokenService::NextCredentials(const std::string& prefix, Time* expires) {
  // The counter is shared with NextToken, so numbers rise across both kinds. With prefix
  // "ASIAIMDS" and n = 7 this gives key "ASIAIMDS0007", secret "ASIAIMDS-secret-7" and token
  // "ASIAIMDS-token-7", whose expiry is kept for ExpiryOf.
  const int n = ++issued_;
  *expires = clock_->Now().AddNanos(std::chrono::nanoseconds(lifetime_).count());
  const std::string token = fmt::format("{}-token-{}", prefix, n);
  expiries_[token] = *expires;
  if (!fixed_key_id_.empty()) return {fixed_key_id_, fixed_secret_, token};
  return {fmt::format("{}{:04}", prefix, n), fmt::format("{}-secret-{}", prefix, n), token};
}

std::string FakeTokenService::NextToken(const std::string& prefix, Time* expires) {
  const int n = ++issued_;
  const Time now = clock_->Now();
  *expires = now.AddNanos(std::chrono::nanoseconds(lifetime_).count());
  // Shaped like Entra ID's access tokens, whose claims a storage service
  // (and the emulator) reads: audience, issuer and lifetime.
  const std::string header = R"({"alg":"RS256","typ":"JWT","kid":"fake"})";
  // iat and nbf are set 60 seconds before now and exp to now plus the lifetime; oid carries prefix
  // and count, so tokens differ.
  const std::string claims =
      fmt::format(R"({{"aud":"https://storage.azure.com","iss":"https://sts.windows.net/{}/",)"
                  R"("iat":{},"nbf":{},"exp":{},"oid":"{}-{}"}})",
                  "72f988bf-86f1-41af-91ab-2d7cd011db47", now.unix_seconds() - 60,
                  now.unix_seconds() - 60, expires->unix_seconds(), prefix, n);
  // The third part is the base64url of prefix plus "-signature", not computed from the first two,
  // so only the header and claims carry meaning.
  return Base64Url(header) + "." + Base64Url(claims) + "." + Base64Url(prefix + "-signature");
}

FakeImds::FakeImds(const Clock* clock, std::string role)
    : FakeTokenService(clock), role_(std::move(role)) {
  // Every request the server receives is routed to this Handle; the other fakes do the same in
  // their constructors.
  server_->SetHandler([this](const RecordedRequest& r) { return Handle(r); });
}

int FakeImds::session_tokens() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(sessions_.size());
}

AwsCredentials FakeImds::last() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_;
}

// Checks run in this order: forwarded requests, then the session-token PUT, then a GET with a
// known session token, then the two credential paths.
CannedAnswer FakeImds::Handle(const RecordedRequest& request) {
  std::lock_guard<std::mutex> lock(mu_);
  // IMDSv2 refuses anything that passed through a proxy.
  if (!request.Header("X-Forwarded-For").empty()) {
    return Reject(403, "Forbidden", "forwarded request");
  }
  if (request.method == "PUT" && request.target == "/latest/api/token") {
    const std::string ttl = request.Header("X-aws-ec2-metadata-token-ttl-seconds");
    // A missing or non-numeric TTL reads as 0 and is refused; the accepted range is 1 to 21600
    // seconds.
    const int seconds = ttl.empty() ? 0 : std::atoi(ttl.c_str());
    if (seconds < 1 || seconds > 21600) return Reject(400, "Bad Request", "TTL header: " + ttl);
    // Session tokens are numbered from 1 and never expire here, so any token issued so far unlocks
    // GETs.
    sessions_.push_back(fmt::format("imds-session-{}", sessions_.size() + 1));
    return Delayed(CannedAnswer{200, "OK", {}, sessions_.back()});
  }
  if (request.method != "GET") return Reject(405, "Method Not Allowed", request.method);
  const std::string token = request.Header("X-aws-ec2-metadata-token");
  if (std::find(sessions_.begin(), sessions_.end(), token) == sessions_.end()) {
    return Reject(401, "Unauthorized", "GET without a session token (IMDSv1)");
  }
  constexpr char kRoles[] = "/latest/meta-data/iam/security-credentials/";
  // The role listing answers with the single role name; the path for that name yields a fresh
  // credential set on each request.
  if (request.target == kRoles) return Delayed(CannedAnswer{200, "OK", {}, role_});
  if (request.target == kRoles + role_) {
    Time expires;
    last_ = NextCredentials("ASIAIMDS", &expires);
    return Delayed(CannedAnswer{200, "OK", {}, MetadataCredentialsJson(last_, expires)});
  }
  return Reject(404, "Not Found", "path " + request.target);
}

FakeContainerEndpoint::FakeContainerEndpoint(const Clock* clock, std::string path,
                                             std::string authorization)
    : FakeTokenService(clock), path_(std::move(path)), authorization_(std::move(authorization)) {
  server_->SetHandler([this](const RecordedRequest& r) { return Handle(r); });
}

AwsCredentials FakeContainerEndpoint::last() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_;
}

CannedAnswer FakeContainerEndpoint::Handle(const RecordedRequest& request) {
  std::lock_guard<std::mutex> lock(mu_);
  // Only a GET of exactly path_ is served, so a query string makes the target differ and draws a
  // 404. The Authorization header must then equal authorization_ exactly.
  if (request.method != "GET" || request.target != path_) {
    return Reject(404, "Not Found", request.method + " " + request.target);
  }
  if (request.Header("Authorization") != authorization_) {
    return Reject(401, "Unauthorized", "authorization header",
                  R"({"code":"AccessDeniedException","message":"Unable to authorize"})");
  }
  Time expires;
  last_ = NextCredentials("ASIACONT", &expires);
  return Delayed(CannedAnswer{200, "OK", {}, MetadataCredentialsJson(last_, expires)});
}

FakeSts::FakeSts(const Clock* clock) : FakeTokenService(clock) {
  server_->SetHandler([this](const RecordedRequest& r) { return Handle(r); });
}

void FakeSts::AcceptWebIdentity(std::string role_arn, std::string token) {
  std::lock_guard<std::mutex> lock(mu_);
  web_role_ = std::move(role_arn);
  web_token_ = std::move(token);
}

void FakeSts::AcceptAssumeRole(AwsCredentials signer, std::string role_arn,
                               std::string external_id) {
  std::lock_guard<std::mutex> lock(mu_);
  signer_ = std::move(signer);
  assume_role_ = std::move(role_arn);
  external_id_ = std::move(external_id);
}

std::vector<std::string> FakeSts::actions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return actions_;
}

AwsCredentials FakeSts::last() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_;
}

CannedAnswer FakeSts::Credentials(const std::string& action) {
  Time expires;
  // AssumeRole credentials carry prefix ASIAROLE and web identity ones ASIAWEB; the action is
  // recorded after the credentials are made.
  last_ = NextCredentials(action == "AssumeRole" ? "ASIAROLE" : "ASIAWEB", &expires);
  actions_.push_back(action);
  return Delayed(CannedAnswer{
      200, "OK", {{"Content-Type", "text/xml"}}, StsCredentialsXml(action, last_, expires)});
}

CannedAnswer FakeSts::Handle(const RecordedRequest& request) {
  std::lock_guard<std::mutex> lock(mu_);
  // Checks run in order: POST to "/", form content type, Version, RoleSessionName of 2 to 64
  // characters, then the action's own checks. The first failure is the answer.
  if (request.method != "POST" || PathOf(request.target) != "/") {
    return Reject(404, "Not Found", request.method + " " + request.target);
  }
  if (request.Header("Content-Type").rfind("application/x-www-form-urlencoded", 0) != 0) {
    return Reject(400, "Bad Request", "content type " + request.Header("Content-Type"));
  }
  // form is read with operator[], so an absent field compares as empty: with an empty external id
  // configured, a request without ExternalId passes.
  std::map<std::string, std::string> form = ParseForm(request.body);
  if (form["Version"] != "2011-06-15") return Reject(400, "Bad Request", "version");
  const std::string& action = form["Action"];
  if (form["RoleSessionName"].size() < 2 || form["RoleSessionName"].size() > 64) {
    return Reject(400, "Bad Request", "session name",
                  StsErrorXml("ValidationError", "RoleSessionName"));
  }
  if (action == "AssumeRoleWithWebIdentity") {
    if (form["RoleArn"] != web_role_) {
      return Reject(
          403, "Forbidden", "role " + form["RoleArn"],
          StsErrorXml("AccessDenied", "Not authorized to perform sts:AssumeRoleWithWebIdentity"));
    }
    // A token that differs from the accepted one is answered as if it had expired.
    if (form["WebIdentityToken"] != web_token_) {
      return Reject(
          400, "Bad Request", "web identity token",
          StsErrorXml("ExpiredTokenException", "Token expired: current date/time is later"));
    }
    return Credentials(action);
  }
  if (action != "AssumeRole") return Reject(400, "Bad Request", "action " + action);

  // What STS checks of a signed request.
  if (request.Header("Authorization").empty()) {
    return Reject(
        403, "Forbidden", "unsigned",
        StsErrorXml("MissingAuthenticationToken", "Request is missing Authentication Token"));
  }
  // Checked against the credentials given to AcceptAssumeRole and the clock's current time; the
  // reason goes to rejections().
  if (const std::string why = VerifySigV4(request, signer_, "sts", clock_->Now()); !why.empty()) {
    return Reject(
        403, "Forbidden", why,
        StsErrorXml("SignatureDoesNotMatch", "The request signature we calculated does not match"));
  }
  if (form["RoleArn"] != assume_role_ || form["ExternalId"] != external_id_) {
    return Reject(403, "Forbidden", "role or external id",
                  StsErrorXml("AccessDenied", "User is not authorized to perform: sts:AssumeRole"));
  }
  return Credentials(action);
}

FakeEntra::FakeEntra(const Clock* clock, std::string tenant, std::string client_id)
    : FakeTokenService(clock), tenant_(std::move(tenant)), client_id_(std::move(client_id)) {
  server_->SetHandler([this](const RecordedRequest& r) { return Handle(r); });
}

void FakeEntra::AcceptSecret(std::string secret) {
  std::lock_guard<std::mutex> lock(mu_);
  secret_ = std::move(secret);
}

void FakeEntra::AcceptFederatedToken(std::string token) {
  std::lock_guard<std::mutex> lock(mu_);
  federated_ = std::move(token);
}

void FakeEntra::AcceptCertificate(std::string certificate_pem) {
  std::lock_guard<std::mutex> lock(mu_);
  certificate_ = std::move(certificate_pem);
}

std::string FakeEntra::last_token() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_token_;
}

std::string FakeEntra::last_proof() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_proof_;
}

// Returns empty for a valid client assertion, else the first failed check. The three dot-separated
// parts must be base64url, and the first two must be JSON objects.
std::string FakeEntra::CheckAssertion(const std::string& jwt, const std::string& audience) {
  const size_t dot1 = jwt.find('.');
  const size_t dot2 = jwt.find('.', dot1 + 1);
  if (dot1 == std::string::npos || dot2 == std::string::npos) return "not a JWT";
  const std::optional<std::string> header = Base64UrlDecode(jwt.substr(0, dot1));
  const std::optional<std::string> claims = Base64UrlDecode(jwt.substr(dot1 + 1, dot2 - dot1 - 1));
  const std::optional<std::string> signature = Base64UrlDecode(jwt.substr(dot2 + 1));
  if (!header || !claims || !signature) return "not base64url";
  Result<JsonObject> h = ParseJsonObject(*header);
  Result<JsonObject> c = ParseJsonObject(*claims);
  if (!h.ok() || !c.ok()) return "not JSON";

  // The registered PEM is parsed on every call; when no certificate can be read from it, the
  // assertion fails.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(certificate_.data(), static_cast<int>(certificate_.size())), &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
  if (!cert) return "no certificate registered";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  // x5t must be the base64url SHA-1 thumbprint of that certificate, so its 20 digest bytes become
  // 27 characters.
  X509_digest(cert.get(), EVP_sha1(), digest, &digest_size);
  if (h->String("alg") != "RS256") return "alg";
  if (h->String("x5t") !=
      Base64Url(std::string_view(reinterpret_cast<char*>(digest), digest_size))) {
    return "x5t does not name the registered certificate";
  }
  // audience is the full token endpoint URL. Issuer and subject must both be the client id, and a
  // jti must be present.
  if (c->String("aud") != audience) return "aud " + c->String("aud").value_or("");
  if (c->String("iss") != client_id_ || c->String("sub") != client_id_) return "iss/sub";
  if (!c->String("jti")) return "jti";
  const int64_t now = clock_->Now().unix_seconds();
  // A missing or non-numeric exp or nbf reads as 0, so a missing exp always fails; nbf may lie up
  // to 300 seconds in the future.
  const int64_t exp = std::atoll(c->Scalar("exp").value_or("0").c_str());
  const int64_t nbf = std::atoll(c->Scalar("nbf").value_or("0").c_str());
  if (exp <= now || nbf > now + 300) return "lifetime";

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(X509_get_pubkey(cert.get()),
                                                          &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The signature covers the header and claims text exactly as sent, up to but not including the
  // second dot, checked with SHA-256 against the certificate's public key.
  const std::string input = jwt.substr(0, dot2);
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()),
                       signature->size(), reinterpret_cast<const unsigned char*>(input.data()),
                       input.size()) != 1) {
    return "signature";
  }
  return "";
}

CannedAnswer FakeEntra::Handle(const RecordedRequest& request) {
  std::lock_guard<std::mutex> lock(mu_);
  // The tenant in the path must match; any other path gets the tenant-not-found error.
  const std::string path = "/" + tenant_ + "/oauth2/v2.0/token";
  if (request.method != "POST" || request.target != path) {
    return Reject(404, "Not Found", request.method + " " + request.target,
                  OAuthError("invalid_tenant", "AADSTS90002: Tenant not found."));
  }
  std::map<std::string, std::string> form = ParseForm(request.body);
  if (form["grant_type"] != "client_credentials") return Reject(400, "Bad Request", "grant_type");
  if (form["scope"] != "https://storage.azure.com/.default") {
    return Reject(
        400, "Bad Request", "scope " + form["scope"],
        OAuthError("invalid_scope", "AADSTS70011: The provided value for scope is not valid."));
  }
  if (form["client_id"] != client_id_) {
    return Reject(400, "Bad Request", "client_id",
                  OAuthError("unauthorized_client", "AADSTS700016: Application not found."));
  }
  std::string proof;
  // count, unlike operator[], tells a sent empty secret apart from none. A sent client_secret
  // never falls through to the assertion branch, and with no secret configured it is refused.
  if (form.count("client_secret") != 0) {
    if (secret_.empty() || form["client_secret"] != secret_) {
      return Reject(401, "Unauthorized", "client secret",
                    OAuthError("invalid_client", "AADSTS7000215: Invalid client secret provided."));
    }
    proof = "secret";
  } else if (form["client_assertion_type"] ==
             "urn:ietf:params:oauth:client-assertion-type:jwt-bearer") {
    const std::string& assertion = form["client_assertion"];
    // An assertion equal to the accepted federated token wins before any certificate check.
    // Otherwise a registered certificate is needed, and without either the request gets the
    // time-range error.
    if (!federated_.empty() && assertion == federated_) {
      proof = "federated";
    } else if (!certificate_.empty()) {
      const std::string why = CheckAssertion(assertion, url() + path);
      if (!why.empty()) {
        return Reject(401, "Unauthorized", "assertion: " + why,
                      OAuthError("invalid_client",
                                 "AADSTS700027: Client assertion failed signature validation."));
      }
      proof = "certificate";
    } else {
      return Reject(
          400, "Bad Request", "federated token",
          OAuthError("invalid_client",
                     "AADSTS700024: Client assertion is not within its valid time range."));
    }
  } else {
    return Reject(400, "Bad Request", "no client proof");
  }
  Time expires;
  last_token_ = NextToken("entra", &expires);
  last_proof_ = proof;
  // expires_in is the remaining lifetime in whole seconds: with a 3600 s lifetime and a clock that
  // has not moved since NextToken, it is 3600.
  const int64_t in = expires.unix_seconds() - clock_->Now().unix_seconds();
  return Delayed(CannedAnswer{
      200,
      "OK",
      {{"Content-Type", "application/json; charset=utf-8"}},
      fmt::format(
          R"({{"token_type":"Bearer","expires_in":{},"ext_expires_in":{},"access_token":{}}})", in,
          in, JsonQuote(last_token_))});
}

FakeAzureManagedIdentity::FakeAzureManagedIdentity(const Clock* clock, std::string identity_header)
    : FakeTokenService(clock), identity_header_(std::move(identity_header)) {
  server_->SetHandler([this](const RecordedRequest& r) { return Handle(r); });
}

std::string FakeAzureManagedIdentity::last_token() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_token_;
}

std::string FakeAzureManagedIdentity::last_client_id() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_client_id_;
}

CannedAnswer FakeAzureManagedIdentity::Handle(const RecordedRequest& request) {
  std::lock_guard<std::mutex> lock(mu_);
  // Parsed before the method check; absent parameters read as empty through operator[].
  std::map<std::string, std::string> query = ParseForm(QueryOf(request.target));
  if (request.method != "GET") return Reject(405, "Method Not Allowed", request.method);
  // An empty identity header selects the VM metadata style: its path, Metadata: true and any
  // api-version. Otherwise the App Service style applies: /msi/token, the X-IDENTITY-HEADER value
  // and one fixed api-version.
  if (identity_header_.empty()) {
    if (PathOf(request.target) != "/metadata/identity/oauth2/token") {
      return Reject(404, "Not Found", request.target);
    }
    if (request.Header("Metadata") != "true") {
      return Reject(400, "Bad Request", "metadata header",
                    OAuthError("invalid_request", "Required metadata header not specified"));
    }
    if (query["api-version"].empty()) return Reject(400, "Bad Request", "api-version");
  } else {
    if (PathOf(request.target) != "/msi/token") return Reject(404, "Not Found", request.target);
    if (request.Header("X-IDENTITY-HEADER") != identity_header_) {
      return Reject(401, "Unauthorized", "identity header");
    }
    if (query["api-version"] != "2019-08-01") return Reject(400, "Bad Request", "api-version");
  }
  if (query["resource"] != "https://storage.azure.com/") {
    return Reject(
        400, "Bad Request", "resource " + query["resource"],
        OAuthError("invalid_resource", "AADSTS500011: The resource principal was not found"));
  }
  Time expires;
  last_token_ = NextToken(identity_header_.empty() ? "imds" : "appservice", &expires);
  // Records the client_id the request asked for, empty when it named none; the answer's client_id
  // is fixed either way.
  last_client_id_ = query["client_id"];
  // The metadata services give every number as a text.
  return Delayed(CannedAnswer{
      200,
      "OK",
      {{"Content-Type", "application/json"}},
      fmt::format(
          R"({{"access_token":{},"expires_on":"{}","resource":"https://storage.azure.com/",)"
          R"("token_type":"Bearer","client_id":"00000000-0000-0000-0000-000000000001"}})",
          JsonQuote(last_token_), expires.unix_seconds())});
}

// Makes a self-signed RSA certificate with the openssl command-line tool in a temporary directory,
// which is removed afterwards. Returns the private key PEM followed by the certificate PEM, and
// also stores the certificate alone in cert_pem.
std::string MakeClientCertificate(std::string* cert_pem) {
  const std::string dir = MakeTempDir();
  const std::string command = fmt::format(
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=kestrel-test-client "
      "-keyout {0}/key.pem -out {0}/cert.pem >/dev/null 2>&1",
      dir);
  // EXPECT_EQ records a test failure but does not stop the test; if the command failed, the files
  // read as empty strings.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  const auto read = [](const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  const std::string key = read(dir + "/key.pem");
  *cert_pem = read(dir + "/cert.pem");
  RemoveTree(dir);
  return key + *cert_pem;
}

}  // namespace kestrel::testing
