#include "web/launch_summary.h"

#include "pelk_common/log.h"
#include "web/setting_values.h"

#include <fmt/format.h>

namespace pelk::web {

std::vector<std::string> describe_settings(const Settings& settings) {
  std::vector<std::string> lines;
  auto add = [&](std::string_view key, std::string value) {
    std::string source = settings.source_of(key);
    if (source == "default") {
      lines.push_back(fmt::format("{}: {}", key, escape_controls(value)));
    } else {
      lines.push_back(
          fmt::format("{}: {} (from {})", key, escape_controls(value), escape_controls(source)));
    }
  };
  add("profile", settings.profile);
  lines.push_back(fmt::format("settings file: {}", settings.settings_file.empty()
                                                       ? std::string{"none"}
                                                       : escape_controls(settings.settings_file)));
  add("address", settings.address);
  add("port", std::to_string(settings.port));
  add("allowed_hosts", describe_allowed_hosts(settings.allowed_hosts));
  add("workers", std::to_string(settings.workers));
  add("max_blocking", std::to_string(settings.max_blocking));
  add("ident", settings.ident.value_or("false"));
  add("ip_header", settings.ip_header.value_or("false"));
  add("trusted_proxies", fmt::format("[{}]", fmt::join(settings.trusted_proxies.entries(), ", ")));
  for (const auto& [kind, bytes] : settings.limits) {
    add(fmt::format("limits.{}", kind), kind.starts_with("archive-") && !kind.ends_with("size")
                                            ? std::to_string(bytes)
                                            : format_byte_size(bytes));
  }
  add("temp_dir", settings.temp_dir);
  add("keep_alive", fmt::format("{}s", settings.keep_alive));
  add("shutdown.ctrlc", settings.shutdown.ctrlc ? "true" : "false");
  add("shutdown.signals", fmt::format("[{}]", fmt::join(settings.shutdown.signals, ", ")));
  add("shutdown.grace", fmt::format("{}s", settings.shutdown.grace));
  add("shutdown.mercy", fmt::format("{}s", settings.shutdown.mercy));
  add("shutdown.force", settings.shutdown.force ? "true" : "false");
  add("log_level", std::string{log_level_name(settings.log_level)});
  add("cli_colors", settings.cli_colors ? "true" : "false");
  add("template_dir", settings.template_dir);
  add("header_timeout", fmt::format("{}s", settings.header_timeout));
  add("write_timeout", fmt::format("{}s", settings.write_timeout));
  add("lock_timeout", fmt::format("{}s", settings.lock_timeout));
  add("pull_cache", settings.pull_cache ? "true" : "false");
  add("pull_cache_size", settings.pull_cache_size == 0 ? std::string{"no cap"} : format_byte_size(settings.pull_cache_size));
  add("history", settings.history_keep == 0 ? std::string{"off"}
                 : fmt::format("{} versions{}", settings.history_keep,
                               settings.history_max_age ? fmt::format(", at most {} s old", *settings.history_max_age)
                                                        : std::string{}));
  add("atomic_exchange", settings.atomic_exchange ? "true" : "false");
  add("max_connections", std::to_string(settings.max_connections));
  add("max_connections_per_address", std::to_string(settings.max_connections_per_address));
  add("max_uploads", std::to_string(settings.max_uploads));
  add("min_upload_rate", format_byte_size(settings.min_upload_rate) + "/s");
  add("upload_rate_grace", fmt::format("{}s", settings.upload_rate_grace));
  std::vector<std::string> token_names;
  for (const TokenSetting& token : settings.auth.tokens) token_names.push_back(token.name);
  add("auth.tokens", token_names.empty() ? std::string{"none (anyone may write)"}
                                         : fmt::format("[{}]", fmt::join(token_names, ", ")));
  add("auth.read", settings.auth.read ? "true" : "false");
  add("metrics", settings.metrics ? "true" : "false");
  add("compress", settings.compress ? "true" : "false");
  add("log_format", settings.log_format == LogFormat::json ? "json" : "text");
  add("access_log", std::string{access_log_format_name(settings.access_log)});
  add("access_log_file", settings.access_log_file.value_or("standard error"));
  return lines;
}

}  // namespace pelk::web
