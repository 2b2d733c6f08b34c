#include "web/unknown_settings.h"

#include "pelk_common/log.h"
#include "web/setting_names.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>

namespace pelk::web {
namespace {

bool lists(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

class Review {
 public:
  explicit Review(const KnownSettings& known) : known_(known) {}

  void look_at(const ReviewedLayer& layer) {
    for (auto&& [key, value] : *layer.values) {
      const std::string_view name = key.str();
      if (!lists(known_.keys, name)) {
        report(std::string{name}, layer.source_of(name), near_miss(name, known_.keys));
        continue;
      }
      auto members = known_.members.find(name);
      if (members == known_.members.end() || !value.is_table()) continue;
      for (auto&& [member, ignored] : *value.as_table()) {
        if (lists(members->second, member.str())) continue;
        report(fmt::format("{}.{}", name, member.str()), layer.source_of(name), near_miss(member.str(), members->second),
               std::string{name} + ".");
      }
    }
  }

  UnknownSettingsReview result() && { return std::move(result_); }

 private:
  void report(const std::string& name, const std::string& source, const std::optional<std::string>& near,
              const std::string& near_prefix = {}) {
    if (!reported_.insert(name).second) return;
    if (near) {
      result_.problems.push_back(fmt::format("{} (from {}): not a setting; did you mean {}{}?", escape_controls(name),
                                             escape_controls(source), near_prefix, *near));
    } else {
      result_.warnings.push_back(fmt::format("{} (from {}) is not a setting this server knows; it is ignored",
                                             escape_controls(name), escape_controls(source)));
    }
  }

  const KnownSettings& known_;
  std::set<std::string> reported_;
  UnknownSettingsReview result_;
};

}  // namespace

UnknownSettingsReview review_unknown_settings(const std::vector<ReviewedLayer>& layers, const KnownSettings& known) {
  Review review(known);
  for (const ReviewedLayer& layer : layers) review.look_at(layer);
  return std::move(review).result();
}

}  // namespace pelk::web
