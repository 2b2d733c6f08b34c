#include "pelk_client/push_command.h"

#include "archive/pack.h"
#include "archive/tree_walk.h"
#include "pelk_client/git_tree.h"
#include "pelk_client/ignore_rules.h"
#include "pelk_client/link_guard.h"
#include "pelk_client/progress_meter.h"
#include "pelk_client/push_plan.h"
#include "pelk_client/server_answer.h"
#include "pelk_client/upload_pipe.h"
#include "pelk_client/visible_text.h"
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
      pack.links = plan.links->packing_policy();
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

// The --dry-run listing: one entry a line, then the total.
void print_dry_run(const PushOptions& options, const PushPlan& plan) {
  std::string out;
  if (options.json) {
    json::array entries;
    for (const auto& entry : plan.entries) {
      static constexpr const char* kKinds[] = {"directory", "file", "symlink", "hard_link", "other"};
      json::object item{{"path", entry.member_name}, {"kind", kKinds[static_cast<int>(entry.kind)]}};
      if (entry.kind == PlannedEntry::Kind::file) item["size"] = entry.size;
      if (!entry.link_target.empty()) item["target"] = entry.link_target;
      entries.push_back(std::move(item));
    }
    json::object result{{"name", plan.name}, {"dry_run", true}, {"entries", std::move(entries)},
                        {"data_bytes", plan.data_bytes}};
    out = terminal_safe_json(result) + "\n";
  } else {
    std::uint64_t files = 0;
    for (const auto& entry : plan.entries) {
      std::string name = visible(entry.member_name);
      switch (entry.kind) {
        case PlannedEntry::Kind::directory: out += fmt::format("{:>10}  {}\n", "", name == "./" ? "./" : name + "/"); break;
        case PlannedEntry::Kind::file:
          ++files;
          out += fmt::format("{:>10}  {}\n", format_bytes(entry.size), name);
          break;
        case PlannedEntry::Kind::symlink:
          out += fmt::format("{:>10}  {} -> {}\n", "link", name, visible(entry.link_target));
          break;
        case PlannedEntry::Kind::hard_link:
          out += fmt::format("{:>10}  {} (the same file as {})\n", "hard link", name, visible(entry.link_target));
          break;
        case PlannedEntry::Kind::other: out += fmt::format("{:>10}  {}\n", "special", name); break;
      }
    }
    out += fmt::format("{} entries ({} files), {} of file data would be pushed as {}; nothing was sent (--dry-run)\n",
                       plan.entries.size(), files, format_bytes(plan.data_bytes), plan.name);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
}

void warn_uncommitted(const PushPlan& plan) {
  if (plan.uncommitted.empty()) return;
  std::string text = fmt::format(
      "pelk: warning: the work tree has {} uncommitted change{} here; --git sends the committed tree (HEAD) "
      "without them:",
      plan.uncommitted.size(), plan.uncommitted.size() == 1 ? "" : "s");
  constexpr std::size_t kShown = 10;
  for (std::size_t i = 0; i < plan.uncommitted.size() && i < kShown; ++i) text += "\n  " + visible(plan.uncommitted[i]);
  if (plan.uncommitted.size() > kShown) text += fmt::format("\n  ... and {} more", plan.uncommitted.size() - kShown);
  std::fprintf(stderr, "%s\n", text.c_str());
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
  if (options.git) warn_uncommitted(*plan);
  if (options.dry_run) {
    print_dry_run(options, *plan);
    return {};
  }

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
    request.answer_after_work = true;  // the server unpacks the whole archive before it answers
    bool body_done = false;
    std::string phase;
    request.body_source = [&pipe, &body_done](char* buffer, std::size_t size) {
      auto got = pipe.read(buffer, size);
      if (got && *got == 0) body_done = true;
      return got;
    };
    request.progress = [&](std::uint64_t, std::uint64_t sent, std::int64_t) {
      bytes_sent = sent;
      // The data read whole but the archive not yet sent, then the server at work before it answers.
      std::string now = body_done                                                   ? "the server is unpacking"
                        : plan->data_bytes > 0 && producer.data_bytes_read() >= plan->data_bytes ? "packing"
                                                                                                   : "";
      meter.update(sent, producer.data_bytes_read(), plan->data_bytes);
      if (now != phase) {
        phase = now;
        meter.set_phase(phase);
      }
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
      // The server names a missing package in its reason; without one (an older server) the
      // state it holds afterwards has to tell.
      if (response->header("pelk-reason").starts_with("no such package")) {
        return std::unexpected(ClientError::not_found(fmt::format(
            "there is no package {}: create it with `pelk create {}`; nothing was stored", visible(name), visible(name))));
      }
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
