#pragma once
// The fixture of the whole-system client tests: a real server on 127.0.0.1, a scratch folder for
// source trees and pulls, and the real `pelk` run against it; exit codes by name.

#include "client/client_process.h"
#include "server/server_process.h"
#include "server/snapshot_tree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace pelk::test {

namespace fs = std::filesystem;

inline constexpr int kUsage = 2;
inline constexpr int kNetwork = 3;
inline constexpr int kRefused = 4;
inline constexpr int kNotFound = 5;
inline constexpr int kLocalFile = 6;

// A directory on disk read back as a tree (links not followed).
inline Tree read_directory_tree(const fs::path& root) {
  Tree tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string relative = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      tree[relative] = symlink_entry(fs::read_symlink(it->path()).string());
    } else if (it->is_directory()) {
      tree[relative] = directory_entry();
    } else {
      tree[relative] = file_entry(read_file(it->path()));
    }
  }
  return tree;
}

inline ClientOptions in_directory(fs::path directory) {
  ClientOptions options;
  options.working_dir = std::move(directory);
  return options;
}

inline ClientOptions on_terminal() {
  ClientOptions options;
  options.under_terminal = true;
  return options;
}

inline ClientOptions with_variables(std::map<std::string, std::string> env) {
  ClientOptions options;
  options.env = std::move(env);
  return options;
}

inline std::string describe(const ClientResult& result) {
  return "exit " + std::to_string(result.exit_code) + "\nstdout: " + result.out + "\nstderr: " + result.err;
}

class ClientTest : public ::testing::Test {
 protected:
  explicit ClientTest(ServerOptions options = {}) : server_(std::move(options)) {}

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

  ClientResult pelk(std::vector<std::string> arguments, ClientOptions options = {}) const {
    arguments.insert(arguments.begin(), {"--url", url()});
    if (options.working_dir.empty()) options.working_dir = scratch_.path();
    return run_client(arguments, options);
  }

  // A package that loads once it has a snapshot: created through the client, with its metadata.
  void create_package(const std::string& name) const {
    ClientResult created = pelk({"create", name});
    ASSERT_EQ(created.exit_code, 0) << describe(created);
    write_file(server_.data_dir() / "repos" / name / "Package.toml", "id = \"" + name + "-1\"\n");
  }

  // A source tree with a Pelk.toml, below the scratch folder.
  fs::path source(const std::string& name, Tree tree) const {
    if (!tree.contains("Pelk.toml")) tree["Pelk.toml"] = file_entry("name = \"" + name + "\"\n");
    fs::path directory = scratch_.path() / name;
    write_tree(directory, tree);
    return directory;
  }

  TempDir scratch_;
  ServerProcess server_;
};

}  // namespace pelk::test
