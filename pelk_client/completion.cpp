#include "pelk_client/completion.h"

#include <fmt/format.h>

namespace pelk::client {
namespace {

struct OptionWords {
  std::string all;          // every spelling, space-separated
  std::string with_values;  // those that take a value, as a case pattern ("--url|--token")
  std::string with_paths;   // those whose value is a file or directory
};

void add_pattern(std::string& pattern, const std::string& word) {
  if (!pattern.empty()) pattern += '|';
  pattern += word;
}

OptionWords option_words(const CLI::App& app) {
  OptionWords words;
  for (const CLI::Option* option : app.get_options()) {
    if (option->get_positional() && !option->nonpositional()) continue;
    std::vector<std::string> spellings;
    for (const auto& name : option->get_snames()) spellings.push_back("-" + name);
    for (const auto& name : option->get_lnames()) spellings.push_back("--" + name);
    const bool takes_value = option->get_items_expected_min() > 0;
    const std::string type = option->get_type_name();
    const bool path = type.find("FILE") != std::string::npos || type.find("DIR") != std::string::npos;
    for (const auto& spelling : spellings) {
      words.all += (words.all.empty() ? "" : " ") + spelling;
      if (takes_value) add_pattern(words.with_values, spelling);
      if (takes_value && path) add_pattern(words.with_paths, spelling);
    }
  }
  return words;
}

// What a command's positional arguments complete to: directories for DIR, files for FILE.
std::string positional_action(const CLI::App& command) {
  for (const CLI::Option* option : command.get_options()) {
    if (!option->get_positional() || option->nonpositional()) continue;
    if (option->get_name() == "DIR") return "COMPREPLY+=($(compgen -d -- \"$cur\"))";
  }
  return ":";
}

}  // namespace

std::string bash_completion(const CLI::App& app, const std::string& program) {
  const std::string function = "_" + program + "_complete";
  OptionWords global = option_words(app);
  std::string commands;
  std::string command_pattern;
  std::string cases;
  for (const CLI::App* command : app.get_subcommands({})) {
    const std::string name = command->get_name();
    commands += (commands.empty() ? "" : " ") + name;
    add_pattern(command_pattern, name);
    OptionWords own = option_words(*command);
    std::string values = own.with_values.empty() ? "__none__" : own.with_values;
    std::string paths = own.with_paths.empty() ? "__none__" : own.with_paths;
    std::string positional = name == "help" || name == "completion" ? "" : positional_action(*command);
    if (name == "help") positional = fmt::format("COMPREPLY+=($(compgen -W \"{}\" -- \"$cur\"))", "@COMMANDS@");
    if (name == "completion") positional = "COMPREPLY+=($(compgen -W \"bash zsh\" -- \"$cur\"))";
    cases += fmt::format(
        "    {name})\n"
        "      case \"$prev\" in\n"
        "        {paths}) COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n"
        "        {values}) return ;;\n"
        "      esac\n"
        "      if [[ \"$cur\" == -* ]]; then\n"
        "        COMPREPLY=($(compgen -W \"{options}\" -- \"$cur\"))\n"
        "      else\n"
        "        {positional}\n"
        "      fi\n"
        "      ;;\n",
        fmt::arg("name", name), fmt::arg("paths", paths), fmt::arg("values", values),
        fmt::arg("options", own.all), fmt::arg("positional", positional));
  }
  for (std::size_t at = cases.find("@COMMANDS@"); at != std::string::npos; at = cases.find("@COMMANDS@")) {
    cases.replace(at, 10, commands);
  }
  std::string global_values = global.with_values.empty() ? "__none__" : global.with_values;
  return fmt::format(
      "# bash completion for {program}: source it, or save it as\n"
      "# ~/.local/share/bash-completion/completions/{program}\n"
      "{function}() {{\n"
      "  local cur=\"${{COMP_WORDS[COMP_CWORD]}}\" prev=\"${{COMP_WORDS[COMP_CWORD-1]}}\" command=\"\" i\n"
      "  COMPREPLY=()\n"
      "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "    case \"${{COMP_WORDS[i]}}\" in\n"
      "      {command_pattern}) command=\"${{COMP_WORDS[i]}}\"; break ;;\n"
      "    esac\n"
      "  done\n"
      "  case \"$command\" in\n"
      "    \"\")\n"
      "      case \"$prev\" in\n"
      "        {global_values}) return ;;\n"
      "      esac\n"
      "      COMPREPLY=($(compgen -W \"{commands} {global}\" -- \"$cur\"))\n"
      "      ;;\n"
      "{cases}"
      "  esac\n"
      "}}\n"
      "complete -o filenames -F {function} {program}\n",
      fmt::arg("program", program), fmt::arg("function", function), fmt::arg("command_pattern", command_pattern),
      fmt::arg("global_values", global_values), fmt::arg("commands", commands),
      fmt::arg("global", global.all), fmt::arg("cases", cases));
}

std::string zsh_completion(const CLI::App& app, const std::string& program) {
  return "# zsh completion for " + program + ", through zsh's bash compatibility: source it from ~/.zshrc\n"
         "autoload -U +X bashcompinit && bashcompinit\n" +
         bash_completion(app, program);
}

}  // namespace pelk::client
