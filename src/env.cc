#include "env.h"

#include "output/tls.h"
#include "record_stream.h"

namespace kestrel {

Env Env::Default() {
  Env env;
  env.root = kInstallRoot;
  env.clock = &SystemClock();
  env.sleeper = &SystemSleeper();
  env.fs = &PosixFileSystem();
  env.stop = &ProcessStop();
  env.new_transport = [] { return std::make_unique<CurlTransport>(); };
  env.new_dialer = [](const SyslogConfig& syslog) -> Result<std::unique_ptr<Dialer>> {
    if (syslog.Protocol == "tls") return SyslogTlsDialer(syslog, kSystemWriteTimeout);
    return std::unique_ptr<Dialer>(std::make_unique<SocketDialer>(kSystemWriteTimeout));
  };
  env.read_ahead = DefaultReadAhead();
  return env;
}

}  // namespace kestrel
