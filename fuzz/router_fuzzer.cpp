// The router's target parsing, segment decoding and parameter conversion against the real route
// table. The first byte picks the method, the rest is the request target. Planning is pure: the
// same target with an extra empty segment at the end of its path gets the same candidates.
#include "fuzz/fuzz_support.h"
#include "routes.h"

namespace {

using pelk::web::http::verb;

constexpr verb kMethods[] = {verb::get, verb::head, verb::post, verb::put, verb::delete_, verb::options,
                             verb::patch, verb::unknown};

void require_same_plan(const pelk::web::RoutePlan& a, const pelk::web::RoutePlan& b, std::string_view target) {
  using pelk::fuzz::require;
  require(a.method == b.method && a.head_as_get == b.head_as_get, "same method", target);
  require(a.candidates.size() == b.candidates.size(), "same number of candidates", target);
  for (std::size_t i = 0; i < a.candidates.size(); ++i) {
    const auto& x = a.candidates[i];
    const auto& y = b.candidates[i];
    require(x.route == y.route, "same route", target);
    require(x.params.has_value() == y.params.has_value(), "same conversion outcome", target);
    if (x.params) {
      require(x.params->segments == y.params->segments && x.params->numbers == y.params->numbers &&
                  x.params->query == y.params->query,
              "same parameters", target);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelk;
  if (size == 0) return 0;
  static const web::Router router = build_routes(RouteSettings{});
  verb method = kMethods[data[0] % std::size(kMethods)];
  std::string_view target = fuzz::as_text(data + 1, size - 1);

  web::RoutePlan plan = router.plan(method, target);
  for (const web::Candidate& candidate : plan.candidates) {
    fuzz::require(candidate.route != nullptr, "a candidate has a route");
    fuzz::require(candidate.route->method == plan.method, "a candidate has the planned method", target);
    fuzz::require(candidate.params.has_value() == candidate.conversion_warning.empty(),
                  "a failed conversion says why", target);
  }
  (void)plan.body_mode();
  (void)plan.blocking();

  if (target.starts_with('/') && !target.starts_with("//")) {
    std::string with_empty_segment(target);
    std::size_t path_end = with_empty_segment.find_first_of("?#");
    with_empty_segment.insert(path_end == std::string::npos ? with_empty_segment.size() : path_end, "/");
    require_same_plan(plan, router.plan(method, with_empty_segment), target);
  }
  return 0;
}
