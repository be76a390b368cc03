// The text of a daemon's config/config.yaml for end-to-end tests: one store,
// a syslog receiver on 127.0.0.1 and the top-level settings most tests share,
// each of which a test may change or leave out.
//
// Values are written exactly as given: a test quotes one where the YAML
// needs quotes (`Set("interval_minutes", "\"5\"")`). Keys keep the order they
// were first set in, so a line number in a parse error stays predictable.
// A plain value; not thread-safe.
#ifndef KESTREL_TESTS_SUPPORT_CONFIG_YAML_H_
#define KESTREL_TESTS_SUPPORT_CONFIG_YAML_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kestrel::testing {

// The storage emulator's well-known account and key.
inline constexpr char kDevAccount[] = "devstoreaccount1";
inline constexpr char kDevKey[] =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

class ConfigYaml {
 public:
  // selected_cloud: aws with `bucket` in us-east-1 and the local S3
  // server's keys.
  static ConfigYaml Aws(const std::string& bucket);
  // selected_cloud: azure with `container` of the emulator's account, signed
  // with the emulator's key.
  static ConfigYaml Azure(const std::string& container);

  // A key of the store's section (aws: or azure:); an empty value leaves the
  // key out.
  ConfigYaml& Store(const std::string& key, const std::string& value);
  // A key of the syslog section, which starts as ip 127.0.0.1, port 9 (where
  // nothing listens) and protocol tcp; an empty value leaves the key out.
  ConfigYaml& Syslog(const std::string& key, const std::string& value);
  // Sends to 127.0.0.1:`port` over `protocol`.
  ConfigYaml& SyslogTo(uint16_t port, const std::string& protocol = "tcp");
  // A top-level key. They start as interval_minutes "60",
  // initial_load_in_days "1", log_level info and checkpoint_file
  // checkpoint.yaml; an empty value leaves the key out.
  ConfigYaml& Set(const std::string& key, const std::string& value);
  // The top-level settings most tests change, the numbers quoted as the
  // installed file has them.
  ConfigYaml& Interval(const std::string& minutes) {
    return Set("interval_minutes", Quoted(minutes));
  }
  ConfigYaml& InitialLoadInDays(const std::string& days) {
    return Set("initial_load_in_days", Quoted(days));
  }
  ConfigYaml& CheckpointFile(const std::string& path) { return Set("checkpoint_file", path); }
  ConfigYaml& LogLevel(const std::string& level) { return Set("log_level", level); }
  // The metrics section with its listen address.
  ConfigYaml& Metrics(const std::string& listen);
  // Raw YAML written after everything else, for what the settings above
  // cannot say (a key twice, flow mappings, a misspelt key).
  ConfigYaml& Extra(const std::string& yaml);

  std::string Text() const;

 private:
  ConfigYaml();

  using Entries = std::vector<std::pair<std::string, std::string>>;
  static std::string Quoted(const std::string& text) { return "\"" + text + "\""; }
  static void Put(Entries* entries, const std::string& key, const std::string& value);

  std::string cloud_;
  Entries store_;
  Entries syslog_;
  Entries top_;
  Entries metrics_;
  std::string extra_;
};

}  // namespace kestrel::testing

#endif  // KESTREL_TESTS_SUPPORT_CONFIG_YAML_H_
