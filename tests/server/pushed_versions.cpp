#include "server/pushed_versions.h"

namespace pelk::test {

std::string describe_answer(const HttpResponse& response) {
  if (response.status == 0) return "no answer";
  return std::to_string(response.status) + " [" + response.header("content-type") + "] " +
         response.body.substr(0, 200);
}

bool is_lock_timeout(const HttpResponse& response) {
  const std::string retry = response.header("retry-after");
  return response.status == 503 && !retry.empty() && retry.find_first_not_of("0123456789") == std::string::npos;
}

std::expected<Tree, std::string> pulled_tree(const HttpResponse& response) {
  if (response.status != 200 || response.header("content-type") != "application/octet-stream") {
    return std::unexpected("pull answered " + describe_answer(response));
  }
  auto tree = read_tar_gz(response.body);
  if (!tree) return std::unexpected("pulled archive unreadable: " + tree.error());
  return tree;
}

std::expected<std::string, std::string> match_version(const Tree& pulled, const std::vector<const Version*>& versions) {
  auto marker = pulled.find("VERSION");
  if (marker == pulled.end()) return std::unexpected(std::string("pulled tree has no VERSION file"));
  for (const Version* version : versions) {
    if (version->name != marker->second.data) continue;
    if (same_tree(version->tree, pulled)) return version->name;
    return std::unexpected("pulled tree is a mix, marked " + version->name + ":\n" +
                           describe_difference(version->tree, pulled));
  }
  return std::unexpected("pulled tree is marked with an unknown version: " + marker->second.data.substr(0, 100));
}

void Findings::add(std::string problem) {
  std::lock_guard lock(mutex_);
  if (problems_.size() < 10) problems_.push_back(std::move(problem));
  ++problem_count_;
}

std::vector<std::string> Findings::problems() const {
  std::lock_guard lock(mutex_);
  return problems_;
}

std::size_t Findings::problem_count() const {
  std::lock_guard lock(mutex_);
  return problem_count_;
}

}  // namespace pelk::test
