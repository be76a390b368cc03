#include "output/dialer.h"

#include <fmt/format.h>

#include <string>

#include "output/socket.h"

namespace kestrel {

Result<std::unique_ptr<Connection>> SocketDialer::Dial(std::string_view network,
                                                       std::string_view address) {
  const bool tls = network == "tls";
  const std::string_view socket_network = tls || network == "relp" ? "tcp" : network;
  // Never clear text in place of TLS: without its settings nothing is dialed.
  if (tls && options_.tls == nullptr) {
    return Status::Unavailable(fmt::format("dial tls {}: no TLS settings", address));
  }
  Result<UniqueFd> fd = DialSocket(socket_network, address, network, options_.stop);
  if (!fd.ok()) return fd.status();
  if (tls) {
    // A failed handshake is not tried on the receiver's next address: it
    // was reached and refused the session.
    std::string host, port;
    (void)SplitHostPort(address, &host, &port);  // DialSocket has checked it
    return StartTls(*options_.tls, std::move(fd).value(), host, address, options_.write_timeout,
                    options_.stop);
  }
  return NewSocketConnection(std::move(fd).value(), IsStreamSocket(socket_network),
                             std::string(network), std::string(address), options_.write_timeout,
                             options_.stop);
}

}  // namespace kestrel
