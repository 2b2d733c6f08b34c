#pragma once
// The package "evil" for page tests: markup and script in its description, a javascript: remote
// URL and a failed build; every page must show all of it as inert text.

#include <map>
#include <string>

namespace pelk::test {

inline void add_hostile_package(std::map<std::string, std::string>& files) {
  files["data/repos/evil/repo/Pelk.toml"] =
      "name = \"evil\"\n"
      "description = \"<script>document.title='pwned'</script><img src=x onerror=\\\"document.title='img'\\\">\"\n"
      "remote_url = \"javascript:document.title='link'\"\n";
  files["data/repos/evil/Package.toml"] = "id = \"evil-1\"\nlatest_build_status = \"failed\"\n";
}

}  // namespace pelk::test
