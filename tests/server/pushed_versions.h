#pragma once
// What whole-server store tests share to judge answers under load: the versions a test pushes
// (each tree carries a VERSION file naming it), a pulled archive read back as exactly one of them
// or the reason it is none, short descriptions of answers, and Findings, the problems many
// threads report.

#include "server/server_process.h"
#include "server/snapshot_tree.h"

#include <cstddef>
#include <expected>
#include <mutex>
#include <string>
#include <vector>

namespace pelk::test {

// One version of a package's snapshot: its tree, with a file VERSION holding `name`, and the
// .tar.gz pushed.
struct Version {
  std::string name;
  Tree tree;
  std::string archive;
};

// "no answer", or the status, content type and the body's first 200 bytes.
std::string describe_answer(const HttpResponse& response);

// True when the answer is the documented refusal of a request that waited too long for the
// package lock: 503 with a Retry-After of whole seconds.
bool is_lock_timeout(const HttpResponse& response);

// A pull's answer read as a tree; the error describes any other answer.
std::expected<Tree, std::string> pulled_tree(const HttpResponse& response);

// The version a pulled tree equals exactly (found by its VERSION file), or why it equals none:
// a mix of versions, no VERSION file, an unknown version.
std::expected<std::string, std::string> match_version(const Tree& pulled, const std::vector<const Version*>& versions);

// What went wrong, gathered from many threads: how often, and the first ten in full.
class Findings {
 public:
  void add(std::string problem);
  std::vector<std::string> problems() const;  // the first ten
  std::size_t problem_count() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> problems_;
  std::size_t problem_count_ = 0;
};

}  // namespace pelk::test
