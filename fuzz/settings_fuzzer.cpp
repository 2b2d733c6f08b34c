// The layered settings over a settings file and `PELK_*` variables. An input is the text of
// "pelk-server.toml", then optionally a NUL byte and variables, one "NAME=value" a line; each
// NAME gets the "PELK_" prefix (so "PROFILE=debug" selects a profile). The file is always the
// one written here: a PELK_CONFIG variable is dropped rather than pointed at arbitrary paths.
#include "fuzz/fuzz_support.h"
#include "web/settings.h"

#include <fstream>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelk;
  std::string_view input = fuzz::as_text(data, size);
  std::size_t split = input.find('\0');
  std::string_view file_text = input.substr(0, split);
  std::string_view variables = split == std::string_view::npos ? std::string_view{} : input.substr(split + 1);

  const std::filesystem::path& directory = fuzz::scratch_dir();
  {
    std::ofstream file(directory / web::kSettingsFileName, std::ios::binary | std::ios::trunc);
    file.write(file_text.data(), static_cast<std::streamsize>(file_text.size()));
  }

  web::Environment environment;
  while (!variables.empty()) {
    std::string_view line = variables.substr(0, variables.find('\n'));
    variables.remove_prefix(std::min(variables.size(), line.size() + 1));
    std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string name = std::string(web::kSettingsPrefix) + std::string(line.substr(0, equals));
    if (name == web::kSettingsFileVariable) continue;
    environment.emplace_back(std::move(name), std::string(line.substr(equals + 1)));
  }

  auto settings = web::load_settings(directory, environment);
  if (settings) {
    fuzz::require(settings->settings_file == (directory / web::kSettingsFileName).string(),
                  "the settings file read is the one written");
    fuzz::require(settings->shutdown.signals.size() == settings->shutdown.signal_numbers.size(),
                  "each shutdown signal has its number");
    for (const auto& [key, source] : settings->sources) {
      fuzz::require(source == settings->settings_file || source.starts_with(web::kSettingsPrefix),
                    "a value comes from the file or a PELK_ variable", key);
    }
    for (const std::string& warning : settings->warnings) {
      fuzz::require(warning.find('\n') == std::string::npos, "each warning is one line", warning);
    }
  } else {
    fuzz::require(!settings.error().problems.empty(), "a refusal names at least one problem");
    for (const std::string& problem : settings.error().problems) {
      fuzz::require(problem.find('\n') == std::string::npos, "each problem is one line", problem);
    }
  }
  return 0;
}
