/*
 * Builds the text of a daemon config file from ordered key lists. A factory (Aws or Azure) sets
 * the cloud name and fills the store section, and the private constructor fills the syslog and
 * top-level defaults. The chained setters then edit those lists through Put, and Text renders them
 * in a fixed section order, followed by any raw extra YAML.
 */
#include "support/config_yaml.h"

#include <algorithm>

namespace kestrel::testing {

ConfigYaml ConfigYaml::Aws(const std::string& bucket) {
  ConfigYaml config;
  config.cloud_ = "aws";
  config.store_ = {{"bucket_name", bucket},
                   {"region", "us-east-1"},
                   {"access_key_id", "S3RVER"},
                   {"secret_access_key", "S3RVER"}};
  return config;
}

ConfigYaml ConfigYaml::Azure(const std::string& container) {
  ConfigYaml config;
  config.cloud_ = "azure";
  config.store_ = {{"account_name", kDevAccount},
                   {"account_key", std::string("\"") + kDevKey + "\""},
                   {"container", container}};
  return config;
}

void ConfigYaml::Put(Entries* entries, const std::string& key, const std::string& value) {
  // A linear search by key keeps the first-set order. Setting a key again updates it in place, and
  // an empty value removes it, so Set("log_level", "") drops that line.
  auto at = std::find_if(entries->begin(), entries->end(),
                         [&key](const auto& entry) { return entry.first == key; });
  if (value.empty()) {
    if (at != entries->end()) entries->erase(at);
  } else if (at != entries->end()) {
    at->second = value;
  } else {
    entries->emplace_back(key, value);
  }
}

ConfigYaml& ConfigYaml::Store(const std::string& key, const std::string& value) {
  Put(&store_, key, value);
  return *this;
}

ConfigYaml& ConfigYaml::Syslog(const std::string& key, const std::string& value) {
  Put(&syslog_, key, value);
  return *this;
}

ConfigYaml& ConfigYaml::SyslogTo(uint16_t port, const std::string& protocol) {
  return Syslog("ip", "127.0.0.1")
      .Syslog("port", std::to_string(port))
      .Syslog("protocol", protocol);
}

ConfigYaml& ConfigYaml::Set(const std::string& key, const std::string& value) {
  Put(&top_, key, value);
  return *this;
}

ConfigYaml& ConfigYaml::Metrics(const std::string& listen) {
  Put(&metrics_, "listen", listen);
  return *this;
}

ConfigYaml& ConfigYaml::Extra(const std::string& yaml) {
  extra_ += yaml;
  return *this;
}

std::string ConfigYaml::Text() const {
  std::string text = "selected_cloud: " + cloud_ + "\n";
  auto section = [&text](const std::string& name, const Entries& entries) {
    if (entries.empty()) return;
    text += name + ":\n";
    for (const auto& [key, value] : entries) text += "  " + key + ": " + value + "\n";
  };
  // The store section takes its header from cloud_, so "aws:" follows "selected_cloud: aws". An
  // empty list writes no header at all, which is why metrics appears only once Metrics was called.
  section(cloud_, store_);
  section("syslog", syslog_);
  for (const auto& [key, value] : top_) text += key + ": " + value + "\n";
  section("metrics", metrics_);
  // The extra text goes last and unchanged, so it may repeat a key already written above.
  return text + extra_;
}

ConfigYaml::ConfigYaml()
    : syslog_{{"ip", "127.0.0.1"}, {"port", "9"}, {"protocol", "tcp"}},
      top_{{"interval_minutes", "\"60\""},
           {"initial_load_in_days", "\"1\""},
           {"log_level", "info"},
           {"checkpoint_file", "checkpoint.yaml"}} {}

}  // namespace kestrel::testing
