#pragma once
// The client's one error value: what went wrong, in words for a person, and the exit code that
// class of failure gives the process. Every command returns it; main() prints it and exits.

#include <string>

namespace pelk::client {

// The process exit codes, as `pelk --help` lists them.
enum class ExitCode : int {
  ok = 0,
  failure = 1,       // anything not classed below
  usage = 2,         // the command line is wrong
  network = 3,       // the server cannot be reached, or the connection broke
  refused = 4,       // the server answered but did not do it (invalid archive, no token, busy, ...)
  not_found = 5,     // the package does not exist (or cannot be loaded)
  local_file = 6,    // a local file or directory is missing, unreadable or unwritable
};

struct ClientError {
  ExitCode code = ExitCode::failure;
  std::string message;

  static ClientError usage(std::string message) { return {ExitCode::usage, std::move(message)}; }
  static ClientError network(std::string message) { return {ExitCode::network, std::move(message)}; }
  static ClientError refused(std::string message) { return {ExitCode::refused, std::move(message)}; }
  static ClientError not_found(std::string message) { return {ExitCode::not_found, std::move(message)}; }
  static ClientError local_file(std::string message) { return {ExitCode::local_file, std::move(message)}; }
};

}  // namespace pelk::client
