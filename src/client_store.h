// What reaches a cloud's store and the adapter that makes either cloud's
// client a store of pass.h: shared by the S3 and Azure modules, which sit
// above it, and by the table of clouds (store_kind.h) above them.
#ifndef KESTREL_CLIENT_STORE_H_
#define KESTREL_CLIENT_STORE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/env.h"
#include "base/http.h"
#include "base/status.h"
#include "pass.h"

namespace kestrel {

// A store opened for passes: the Env the pass runs with (its store
// connections trusting the cloud's ca_file) and the opener of its store.
struct StoreAccess {
  Env env;
  StoreOpener open;
};

// What start-up says of a store passes will use.
struct StoreDescription {
  // Where requests go, as a URL (a bucket's virtual-hosted endpoint, an
  // account's blob endpoint, or the endpoint configured).
  std::string endpoint;
  // Which source of credentials won, by the setting that chose it (the
  // credential providers' origin); never a secret.
  std::string credentials;
};

// The start-up proof's retry observer (RetryPolicy::on_retry): one line at
// info per attempt made again (StartupRetryLine), so that a proof waiting
// on a store not reachable yet says so while it waits.
std::function<void(const Status&, int, int, std::chrono::nanoseconds)> StartupRetryLogger();
// "Store not reachable yet (<failure>); trying again in <wait> s (attempt
// <next> of <max>)", the failure's line breaks joined.
std::string StartupRetryLine(const Status& failure, int next_attempt, int max_attempts,
                             std::chrono::nanoseconds wait);

// `env`'s transport for one client; null: the client makes its own.
inline std::unique_ptr<HttpTransport> NewTransport(const Env& env) {
  return env.new_transport ? env.new_transport() : nullptr;
}

// What reaches a cloud's store: the credentials of the first source that
// is configured, the endpoint, and an Env whose store connections trust
// the cloud's ca_file.
template <typename Credentials>
struct CloudAccess {
  Credentials credentials;
  std::string endpoint;
  Env env;
};

// `env` made to trust `ca_file`, then the credentials: the first failure,
// in that order. Asks no service.
template <typename Credentials>
Result<CloudAccess<Credentials>> MakeCloudAccess(const Env& env, const std::string& ca_file,
                                                 Result<Credentials> credentials,
                                                 std::string endpoint) {
  Result<Env> trusted = WithStoreCaFile(env, ca_file);
  if (!trusted.ok()) return trusted.status();
  if (!credentials.ok()) return credentials.status();
  return CloudAccess<Credentials>{std::move(credentials).value(), std::move(endpoint),
                                  std::move(trusted).value()};
}

// A bucket or container through its client, which lists over a connection
// of its own: kList(client, store, marker, prefix) gives a page of the
// listing, kFetch(client, store, name, sink, options) a download.
template <typename Client, auto kList, auto kFetch>
class ClientStore final : public ObjectStore {
 public:
  ClientStore(std::unique_ptr<HttpTransport> transport, std::unique_ptr<Client> client,
              std::string store)
      : transport_(std::move(transport)), client_(std::move(client)), store_(std::move(store)) {}

  Result<ListedPage> ListPage(const std::string& prefix, const std::string& marker) override {
    return std::invoke(kList, *client_, store_, marker, prefix);
  }
  Status Fetch(const ObjectVersion& object, BodySink& sink,
               const StreamingGetOptions& options) override {
    return std::invoke(kFetch, *client_, store_, object.name, sink, options);
  }

 private:
  std::unique_ptr<HttpTransport> transport_;  // the client's; declared first, so it goes last
  std::unique_ptr<Client> client_;
  const std::string store_;
};

// The store that `access` reaches (what a cloud's Open*Access gives: its
// `env` member trusts the cloud's ca_file), opened for each pass as a
// ClientStore over the client that `make_client(access, transport)` makes.
template <typename Client, auto kList, auto kFetch, typename Access, typename MakeClient>
Result<StoreAccess> OpenClientStore(Result<Access> access, std::string store,
                                    MakeClient make_client) {
  if (!access.ok()) return access.status();
  StoreAccess opened{access->env, nullptr};
  opened.open = [access = std::move(access).value(), store = std::move(store),
                 make_client]() -> Result<std::unique_ptr<ObjectStore>> {
    std::unique_ptr<HttpTransport> transport = NewTransport(access.env);
    Result<std::unique_ptr<Client>> client = make_client(access, transport.get());
    if (!client.ok()) return client.status();
    return std::unique_ptr<ObjectStore>(std::make_unique<ClientStore<Client, kList, kFetch>>(
        std::move(transport), std::move(client).value(), store));
  };
  return opened;
}

}  // namespace kestrel

#endif  // KESTREL_CLIENT_STORE_H_
