#pragma once
// Shell completion for `pelk`, written from the command line's own definition so that it never
// falls behind: the commands, each command's options, and files or directories where an argument
// names one. `pelk completion bash` prints the bash script; the zsh one loads the same script
// through zsh's bash compatibility.

#include <CLI/CLI.hpp>

#include <string>

namespace pelk::client {

// A bash script that registers the completion of `program` (completing from `app`'s commands and
// options). Options whose value is a FILE or DIR complete paths; others leave the word alone.
std::string bash_completion(const CLI::App& app, const std::string& program);

// The same for zsh (bashcompinit, then the bash script).
std::string zsh_completion(const CLI::App& app, const std::string& program);

}  // namespace pelk::client
