// pelk: the command-line client of pelk-server. Parses the command line, resolves the settings,
// runs one command and turns its error into a message on standard error and an exit code.

#include "pelk_client/byte_count.h"
#include "pelk_client/client_error.h"
#include "pelk_client/client_settings.h"
#include "pelk_client/http_client.h"
#include "pelk_client/interrupt.h"
#include "pelk_client/package_commands.h"
#include "pelk_client/progress_meter.h"
#include "pelk_client/pull_command.h"
#include "pelk_client/push_command.h"
#include "pelk_client/version_commands.h"

#include "pelk_client/completion.h"
#include "pelk_client/visible_text.h"

#include <CLI/CLI.hpp>
#include <curl/curl.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace pelk::client;

constexpr const char* kFooter = R"(Settings: --url, then PELK_URL, then `url` in $XDG_CONFIG_HOME/pelk/config.toml
(~/.config/pelk/config.toml), then http://127.0.0.1:8000. The token: --token, then PELK_TOKEN,
then the file's token for that server only: [servers."https://host"] token = "...", or a
top-level `token` for the file's own `url`. It is sent as "Authorization: Bearer TOKEN".

Exclusions (push): version-control folders (.git, .hg, .svn, ...) by default; the tree's
.gitignore files (each below its own directory); over both, .pelkignore at the top of DIR,
then each --exclude. In a gitignore subset: "#" comments and blank lines; "!" re-includes;
a trailing "/" matches directories only; a leading or inner "/" anchors to the file's
directory, else the pattern matches a name at any depth; "*" and "?" do not cross "/", "**"
does; "\" escapes. No [character classes].

Links (push): links inside DIR go as links, files with several names as hard links; a link
that leads out of DIR, nowhere, or to an excluded entry stops the push before anything is sent.

Exit codes:
  0  done
  1  any other failure
  2  usage: the command line is wrong
  3  network: the server cannot be reached or the connection broke
  4  refused by the server (archive not accepted, a token needed or not allowed, busy), or its
     answer is not what was asked (a pulled tree that is not its version, by the manifest)
  5  not found: no such package (or it has no snapshot or build metadata yet), no such version
  6  local file problem: a missing Pelk.toml, an unreadable file, an unwritable destination
  Ctrl-C or SIGTERM ends pelk by that signal (status 130 or 143 in a shell), after it cleaned up.

Versions (pull, restore, diff): a version is named by its id or by the first digits (at least 4)
that only it has, as `pelk versions NAME` shows them. `pelk pull NAME@ID` is `--version ID`. A
pulled tree is checked against its version's manifest (every file's size and SHA-256) before it
is put in place; a mismatch leaves nothing behind and names the files.

More: pelk help COMMAND; pelk completion bash (or zsh) prints the shell completion.)";

int fail(const ClientError& error) {
  std::fprintf(stderr, "pelk: %s\n", error.message.c_str());
  return static_cast<int>(error.code);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"pelk: create, push, pull and look up packages on a pelk-server"};
  app.footer(kFooter);
  app.set_version_flag("-V,--version", std::string("pelk ") + PELK_VERSION + " (libcurl " + curl_version_info(CURLVERSION_NOW)->version + ")");
  app.require_subcommand(1);
  app.fallthrough();

  std::optional<std::string> url;
  std::optional<std::string> token;
  bool quiet = false;
  bool json = false;
  app.add_option("--url", url, "the server, e.g. http://127.0.0.1:8000 (PELK_URL)");
  app.add_option("--token", token, "access token sent as a Bearer token (PELK_TOKEN)");
  app.add_flag("-q,--quiet", quiet, "no progress meter and no notes on standard error");
  app.add_flag("--json", json, "print the result as JSON");
  Timeouts timeouts;
  app.add_option("--connect-timeout", timeouts.connect_seconds, "seconds to make a connection (default 10)")
      ->type_name("SECONDS")
      ->check(CLI::Range(0L, 86400L));
  app.add_option("--timeout", timeouts.stall_seconds, "give up when no byte moves for SECONDS (default 60; 0: never)")
      ->type_name("SECONDS")
      ->check(CLI::Range(0L, 86400L));

  std::string create_name;
  CLI::App* create = app.add_subcommand("create", "create an empty package");
  create->add_option("NAME", create_name, "package name")->required();

  PushOptions push_options;
  std::optional<std::string> push_name;
  CLI::App* push = app.add_subcommand("push", "pack DIR (with its Pelk.toml) and upload it as the new snapshot");
  push->add_option("DIR", push_options.directory, "directory to push (default: .)");
  push->add_option("--answer-timeout", timeouts.answer_seconds,
                   "seconds the server may take to unpack the upload before it answers (default 900; 0: no bound)")
      ->type_name("SECONDS")
      ->check(CLI::Range(0L, 864000L));
  push->add_option("--name", push_name, "package name (default: the directory's own name)");
  push->add_option("--exclude", push_options.excludes, "leave out entries matching PATTERN (repeatable)")
      ->type_name("PATTERN")
      ->allow_extra_args(false);
  push->add_flag("--follow-links", push_options.follow_links,
                 "send what links inside the tree lead to instead of the links (links out of the tree stop the push)");
  push->add_flag("-n,--dry-run", push_options.dry_run, "list what would be sent, with the total size; send nothing");
  push->add_flag("--git", push_options.git, "push the committed tree (HEAD) of a git work tree instead of the files");

  PullOptions pull_options;
  std::string limit_rate;
  CLI::App* pull = app.add_subcommand(
      "pull", "download a package's snapshot (or a stored version, NAME@ID) and unpack it into DIR (default ./NAME)");
  pull->add_option("NAME", pull_options.name, "package name, or NAME@ID for a stored version (pelk versions NAME)")
      ->required();
  pull->add_option("--version", pull_options.version,
                   "pull the stored version ID (its id, or the first digits only it has) instead of the current one")
      ->type_name("ID");
  pull->add_option("DIR", pull_options.directory, "new or empty directory to unpack into");
  pull->add_option("-o,--output", pull_options.output, "keep the .tar.gz archive in FILE instead of unpacking")
      ->type_name("FILE (- for standard output)");
  pull->add_flag("-f,--force", pull_options.force, "let --output replace an existing file");
  pull->add_option("--limit-rate", limit_rate, "download at most RATE bytes a second (suffix k, M or G)")
      ->type_name("RATE");
  pull->add_flag("--no-check", [&pull_options](std::int64_t) { pull_options.check = false; },
                 "do not check the unpacked tree against its version's manifest (size and SHA-256 of every file)");
  std::string max_size;
  pull->add_option("--max-size", max_size, "refuse an archive larger than SIZE (default 256M, the push limit)")
      ->type_name("SIZE");

  std::string info_name;
  CLI::App* info = app.add_subcommand("info", "show a package's configuration and build status");
  info->add_option("NAME", info_name, "package name")->required();

  std::optional<std::string> list_query;
  CLI::App* list = app.add_subcommand("list", "list the packages, or those whose name or description has QUERY");
  list->add_option("QUERY", list_query, "text to search for");

  std::string versions_name;
  CLI::App* versions = app.add_subcommand("versions", "list a package's stored versions, newest first");
  versions->add_option("NAME", versions_name, "package name")->required();

  std::string restore_name;
  std::string restore_id;
  CLI::App* restore =
      app.add_subcommand("restore", "make a stored version current again (a new push of it; needs a push's token)");
  restore->add_option("NAME", restore_name, "package name")->required();
  restore->add_option("ID", restore_id, "the version: its id, or the first digits only it has")->required();
  restore->add_option("--answer-timeout", timeouts.answer_seconds,
                      "seconds the server may take to restore before it answers (default 900; 0: no bound)")
      ->type_name("SECONDS")
      ->check(CLI::Range(0L, 864000L));

  std::string diff_name;
  std::string diff_from;
  std::string diff_to;
  CLI::App* diff = app.add_subcommand("diff", "list the entries added, removed and changed from version ID1 to ID2");
  diff->add_option("NAME", diff_name, "package name")->required();
  diff->add_option("ID1", diff_from, "the older version")->required();
  diff->add_option("ID2", diff_to, "the newer version")->required();

  std::optional<std::string> help_topic;
  CLI::App* help = app.add_subcommand("help", "show the help of pelk, or of one COMMAND");
  help->add_option("COMMAND", help_topic, "the command to explain");

  std::string shell;
  CLI::App* completion = app.add_subcommand("completion", "print the shell completion script (bash or zsh)");
  completion->add_option("SHELL", shell, "bash or zsh")->required()->check(CLI::IsMember({"bash", "zsh"}));
  completion->footer(
      "Install for bash: pelk completion bash > ~/.local/share/bash-completion/completions/pelk\n"
      "For zsh, in ~/.zshrc: source <(pelk completion zsh)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForAllHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForVersion& version) {
    return app.exit(version);
  } catch (const CLI::ParseError& error) {
    (void)app.exit(error);
    return static_cast<int>(ExitCode::usage);
  }

  if (*help) {
    // The formatter directly: App::help() would show the selected command's (help's) own help.
    if (!help_topic) {
      std::fputs(app.get_formatter()->make_help(&app, "pelk", CLI::AppFormatMode::Normal).c_str(), stdout);
      return 0;
    }
    for (const CLI::App* command : app.get_subcommands({})) {
      if (command->get_name() == *help_topic) {
        std::string text = app.get_formatter()->make_help(command, "pelk " + *help_topic, CLI::AppFormatMode::Normal);
        std::fputs(text.c_str(), stdout);
        return 0;
      }
    }
    std::fprintf(stderr, "pelk: there is no command %s; `pelk help` lists them\n", visible(*help_topic).c_str());
    return static_cast<int>(ExitCode::usage);
  }
  if (*completion) {
    std::string script = shell == "zsh" ? zsh_completion(app, "pelk") : bash_completion(app, "pelk");
    std::fputs(script.c_str(), stdout);
    return 0;
  }

  auto settings = resolve_settings(sources_from_environment(url, token));
  if (!settings) return fail(settings.error());
  for (const auto& warning : settings->warnings) std::fprintf(stderr, "pelk: warning: %s\n", warning.c_str());
  HttpClient client(settings->url, settings->token, timeouts);
  const bool show_progress = !quiet && ProgressMeter::standard_error_is_terminal();

  std::expected<void, ClientError> result;
  InterruptCatcher interrupts;
  if (*create) {
    result = run_create(client, create_name, json);
  } else if (*push) {
    push_options.name = push_name;
    push_options.show_progress = show_progress;
    push_options.json = json;
    push_options.quiet = quiet;
    result = run_push(client, push_options);
  } else if (*pull) {
    if (!limit_rate.empty()) {
      auto rate = parse_byte_count(limit_rate);
      if (!rate || *rate == 0) {
        return fail(ClientError::usage(
            "--limit-rate takes a number of bytes a second from 1 to 2^63 - 1, e.g. 500k or 2M"));
      }
      pull_options.max_rate = *rate;
    }
    if (!max_size.empty()) {
      auto size = parse_byte_count(max_size);
      if (!size || *size == 0) {
        return fail(ClientError::usage("--max-size takes a number of bytes from 1 to 2^63 - 1, e.g. 512M or 2G"));
      }
      pull_options.max_size = *size;
    }
    pull_options.show_progress = show_progress;
    pull_options.json = json;
    pull_options.quiet = quiet;
    result = run_pull(client, pull_options);
  } else if (*versions) {
    result = run_versions(client, versions_name, json);
  } else if (*restore) {
    result = run_restore(client, restore_name, restore_id, json);
  } else if (*diff) {
    result = run_diff(client, diff_name, diff_from, diff_to, json);
  } else if (*info) {
    result = run_info(client, info_name, json);
  } else if (*list) {
    result = run_list(client, list_query, json);
  }
  if (!result) {
    int code = fail(result.error());
    end_by_interrupt_signal();
    return code;
  }
  return 0;
}
