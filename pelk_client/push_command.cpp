#include "pelk_client/push_command.h"

#include "archive/pack.h"
#include "archive/tree_walk.h"
#include "pelk_client/git_tree.h"
#include "pelk_client/ignore_rules.h"
#include "pelk_client/progress_meter.h"
#include "pelk_client/server_answer.h"
#include "pelk_client/upload_pipe.h"
#include "pelk_common/config.h"
#include "pelk_common/files.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace pelk::client {
namespace {

namespace json = boost::json;

constexpr const char* kConfigFileName = "Pelk.toml";
constexpr const char* kIgnoreFileName = ".pelkignore";
constexpr std::uint64_t kConfigSizeLimit = 1 << 20;

// What the push sends, known before the first byte goes.
struct PushPlan {
  std::string name;
  PelkConfig config;  // the Pelk.toml being pushed, to recognise it on the server afterwards
  IgnoreRules rules;
  std::uint64_t data_bytes = 0;  // file bytes the pack will read (0: unknown, a git tree)
};

std::expected<PelkConfig, ClientError> parse_config(const std::string& text, const std::string& where) {
  auto config = parse_pelk_config(text);
  if (!config) {
    return std::unexpected(ClientError::local_file(fmt::format("{} is not a valid Pelk.toml: {}", where, config.error())));
  }
  return std::move(*config);
}

std::expected<PushPlan, ClientError> plan_directory_push(const PushOptions& options) {
  PushPlan plan;
  const std::string config_path = options.directory + "/" + kConfigFileName;
  struct stat status {};
  if (::stat(config_path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return std::unexpected(ClientError::local_file(
        fmt::format("{} has no Pelk.toml at its top: the server takes only a tree with one", options.directory)));
  }
  auto text = read_whole_file(config_path, kConfigSizeLimit);
  if (!text) {
    return std::unexpected(ClientError::local_file(fmt::format("cannot read {}: {}", config_path, text.error().message())));
  }
  auto config = parse_config(*text, config_path);
  if (!config) return std::unexpected(config.error());
  plan.config = std::move(*config);

  const std::string ignore_path = options.directory + "/" + kIgnoreFileName;
  if (auto ignore_text = read_whole_file(ignore_path, kConfigSizeLimit)) {
    plan.rules.add_lines(*ignore_text);
  } else if (ignore_text.error() != std::errc::no_such_file_or_directory) {
    return std::unexpected(
        ClientError::local_file(fmt::format("cannot read {}: {}", ignore_path, ignore_text.error().message())));
  }
  for (const auto& pattern : options.excludes) plan.rules.add_rule(pattern);
  if (plan.rules.excludes(kConfigFileName, false)) {
    return std::unexpected(ClientError::local_file("Pelk.toml is excluded (by .pelkignore or --exclude), but the "
                                                   "server takes only a tree with one"));
  }

  // The walk the pack will make, ahead of it: a tree that cannot be packed fails here, before the
  // upload starts, and the total of file bytes gives the progress meter its end.
  std::string last_member;
  auto count = [&](const WalkEntry& entry) {
    last_member = entry.member_name;
    if (entry.kind == WalkEntry::Kind::file) plan.data_bytes += static_cast<std::uint64_t>(entry.status.st_size);
    return std::error_code{};
  };
  auto exclude = [&plan](std::string_view member, bool is_directory) { return plan.rules.excludes(member, is_directory); };
  if (auto error = walk_tree(options.directory, {ArchiveLimits{}.max_members, ArchiveLimits{}.max_total_bytes}, count,
                             nullptr, exclude)) {
    return std::unexpected(ClientError::local_file(fmt::format(
        "cannot pack {}: {} (the walk stopped after {})", options.directory, error.message(), last_member)));
  }
  return plan;
}

std::expected<PushPlan, ClientError> plan_git_push(const PushOptions& options) {
  if (!options.excludes.empty()) {
    return std::unexpected(ClientError::usage("--exclude does not apply with --git: the committed tree is sent as "
                                              "it is (git's export-ignore attribute leaves files out)"));
  }
  if (auto checked = check_git_tree(options.directory); !checked) return std::unexpected(checked.error());
  auto text = run_git(options.directory, {"cat-file", "-p", "HEAD:./Pelk.toml"});
  if (!text) return std::unexpected(ClientError::local_file("cannot read the committed Pelk.toml: " + text.error()));
  auto config = parse_config(*text, "the committed Pelk.toml");
  if (!config) return std::unexpected(config.error());
  PushPlan plan;
  plan.config = std::move(*config);
  return plan;
}

// The archive made on its own thread into the pipe; the destructor stops and joins it.
class ArchiveProducer {
 public:
  ArchiveProducer(const PushOptions& options, const PushPlan& plan, UploadPipe& pipe)
      : pipe_(pipe), thread_([this, &options, &plan] { run(options, plan); }) {}
  ~ArchiveProducer() { stop(); }
  ArchiveProducer(const ArchiveProducer&) = delete;
  ArchiveProducer& operator=(const ArchiveProducer&) = delete;

  // Ends the pack (if still running) and waits for the thread. Returns the pack's own error: none
  // when it finished, nor when it was only stopped from here.
  std::error_code stop() {
    stopping_ = true;
    pipe_.close();
    if (thread_.joinable()) thread_.join();
    if (error_ == std::errc::operation_canceled) return {};
    return error_;
  }

  std::uint64_t data_bytes_read() const { return data_bytes_read_.load(std::memory_order_relaxed); }

 private:
  void run(const PushOptions& options, const PushPlan& plan) {
    auto sink = [this](const char* data, std::size_t size) { return pipe_.write(data, size); };
    if (options.git) {
      error_ = pack_git_tree(options.directory, sink, &stopping_);
    } else {
      PackOptions pack;
      pack.stop = &stopping_;
      pack.data_bytes_read = &data_bytes_read_;
      pack.exclude = [&plan](std::string_view member, bool is_directory) {
        return plan.rules.excludes(member, is_directory);
      };
      error_ = pack_directory(options.directory, sink, pack);
    }
    pipe_.finish(error_);
  }

  UploadPipe& pipe_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> data_bytes_read_{0};
  std::error_code error_;
  std::thread thread_;  // last: it starts once the rest is built
};

// The package's entry in the server's list, when it has one.
std::optional<json::object> listed_entry(const HttpClient& client, const std::string& name) {
  HttpRequest request;
  request.url = client.url("/api/pkg");
  auto response = client.perform(request);
  if (!response || response->status != 200) return std::nullopt;
  json::error_code error;
  json::value document = json::parse(response->body, error);
  if (error || !document.is_array()) return std::nullopt;
  for (const json::value& entry : document.get_array()) {
    if (entry.is_object() && entry.get_object().contains("name") && entry.at("name").is_string() &&
        entry.at("name").get_string() == name) {
      return entry.get_object();
    }
  }
  return std::nullopt;
}

bool same_text(const json::object& entry, std::string_view key, const std::optional<std::string>& expected) {
  const json::value* value = entry.if_contains(key);
  if (value == nullptr || value->is_null()) return !expected.has_value();
  return value->is_string() && expected && value->get_string() == *expected;
}

// The server answers 500 with an empty body both when it refuses the archive (it keeps the previous
// snapshot) and when it stored the snapshot but cannot load the package for want of Package.toml.
// What it holds afterwards tells them apart: a package that loads was not the second case; a listed
// snapshot whose Pelk.toml is the one just pushed was.
ClientError explain_server_error(const HttpClient& client, const std::string& name, const PelkConfig& pushed) {
  HttpRequest info;
  info.url = client.url("/api/pkg/" + escape_path_segment(name));
  auto loaded = client.perform(info);
  if (loaded && loaded->status == 200) {
    return ClientError::refused(fmt::format(
        "the server could not unpack or accept the archive (a damaged archive, a limit passed, an invalid "
        "Pelk.toml, a link that leads nowhere, or a full disk); it keeps the previous snapshot of {}",
        name));
  }
  if (auto entry = listed_entry(client, name)) {
    if (same_text(*entry, "config_name", pushed.name) && same_text(*entry, "description", pushed.description)) {
      return ClientError::refused(fmt::format(
          "the snapshot of {} is stored, but the package has no build metadata (Package.toml) yet, so the "
          "server cannot load it and answered 500; it loads once its Package.toml is written",
          name));
    }
    return ClientError::refused(fmt::format(
        "the server could not unpack or accept the archive; it keeps the previous snapshot of {} (which lacks "
        "its build metadata, Package.toml)",
        name));
  }
  return ClientError::refused(fmt::format(
      "the server refused the push (500): either there is no package {} (create it with `pelk create {}`), or "
      "it could not unpack the archive; nothing was stored",
      name, name));
}

}  // namespace

std::expected<std::string, ClientError> default_package_name(const std::string& directory) {
  char resolved[PATH_MAX];
  if (::realpath(directory.c_str(), resolved) == nullptr) {
    return std::unexpected(ClientError::local_file(fmt::format("cannot open {}: {}", directory, errno_code().message())));
  }
  std::string_view path = resolved;
  std::size_t slash = path.rfind('/');
  std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  if (name.empty()) return std::unexpected(ClientError::usage("the root directory has no name: give one with --name"));
  return name;
}

std::expected<void, ClientError> run_push(const HttpClient& client, const PushOptions& options) {
  struct stat status {};
  if (::stat(options.directory.c_str(), &status) != 0) {
    return std::unexpected(
        ClientError::local_file(fmt::format("cannot open {}: {}", options.directory, errno_code().message())));
  }
  if (!S_ISDIR(status.st_mode)) {
    return std::unexpected(ClientError::local_file(fmt::format("{} is not a directory", options.directory)));
  }
  std::string name;
  if (options.name) {
    name = *options.name;
  } else {
    auto guessed = default_package_name(options.directory);
    if (!guessed) return std::unexpected(guessed.error());
    name = *guessed;
  }
  if (auto checked = check_package_name(name); !checked) return std::unexpected(checked.error());

  auto plan = options.git ? plan_git_push(options) : plan_directory_push(options);
  if (!plan) return std::unexpected(plan.error());
  plan->name = name;

  UploadPipe pipe;
  ProgressMeter meter("push " + name, options.show_progress);
  auto started = std::chrono::steady_clock::now();
  std::uint64_t bytes_sent = 0;
  std::expected<HttpResponse, HttpFailure> response;
  std::error_code pack_error;
  {
    ArchiveProducer producer(options, *plan, pipe);
    HttpRequest request;
    request.method = "POST";
    request.url = client.url("/api/pkg/" + escape_path_segment(name) + "/push");
    request.headers.push_back("Content-Type: application/gzip");
    request.stall_seconds = 0;  // the server unpacks the whole archive before it answers
    request.body_source = [&pipe](char* buffer, std::size_t size) { return pipe.read(buffer, size); };
    request.progress = [&](std::uint64_t, std::uint64_t sent, std::int64_t) {
      bytes_sent = sent;
      meter.update(sent, producer.data_bytes_read(), plan->data_bytes);
    };
    response = client.perform(request);
    pack_error = producer.stop();
  }
  if (pack_error) {
    return std::unexpected(ClientError::local_file(
        fmt::format("cannot pack {}: {}; nothing was stored", options.directory, pack_error.message())));
  }
  if (!response) return std::unexpected(transport_error(response.error(), client.url("")));
  meter.finish();

  switch (response->status) {
    case 200: break;
    case 400:
      return std::unexpected(ClientError::refused(fmt::format(
          "the server refused the archive: {} (it takes at most 256 MiB); it keeps the previous snapshot of {}{}",
          short_text(*response), name, server_reason(*response))));
    case 500: {
      ClientError explained = explain_server_error(client, name, plan->config);
      explained.message += server_reason(*response);
      return std::unexpected(std::move(explained));
    }
    default: return std::unexpected(unexpected_answer(*response, "write", name, client.has_token()));
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::string line;
  if (options.json) {
    auto milliseconds = static_cast<std::uint64_t>(seconds * 1000 + 0.5);
    json::object result{{"name", name}, {"bytes_sent", bytes_sent}, {"milliseconds", milliseconds}};
    if (!options.git) result["data_bytes"] = plan->data_bytes;
    line = json::serialize(result);
  } else {
    line = fmt::format("pushed {} ({} sent in {:.1f} s)", name, format_bytes(bytes_sent), seconds);
  }
  std::puts(line.c_str());
  return {};
}

}  // namespace pelk::client
