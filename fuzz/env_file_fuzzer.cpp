// The environment file reader over arbitrary file contents: load_env_file reads "<scratch>/.env"
// and applies it to the process environment; every variable it added is removed again afterwards,
// so that each input starts from the same environment.
#include "fuzz/fuzz_support.h"
#include "web/env_file.h"

#include <unistd.h>

#include <fstream>
#include <set>

namespace {

std::set<std::string> variable_names() {
  std::set<std::string> names;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text = *entry;
    names.emplace(text.substr(0, text.find('=')));
  }
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelk;
  const std::filesystem::path& directory = fuzz::scratch_dir();
  {
    std::ofstream file(directory / ".env", std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  static const std::set<std::string> inherited = variable_names();

  auto loaded = web::load_env_file(directory);
  if (loaded) {
    fuzz::require(*loaded == directory / ".env", "the file used is the one written");
  } else {
    const web::EnvFileError& error = loaded.error();
    fuzz::require(error.kind == web::EnvFileErrorKind::Malformed, "only a malformed line fails");
    fuzz::require(error.line_number >= 1 && error.position >= 1, "line and position are 1-based");
    fuzz::require(!web::describe(error).empty(), "the diagnostic says something");
    fuzz::require(web::describe(error).find('\n') == std::string::npos, "the diagnostic is one line");
  }

  for (const std::string& name : variable_names()) {
    if (!inherited.contains(name)) ::unsetenv(name.c_str());
  }
  return 0;
}
