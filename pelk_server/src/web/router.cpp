#include "web/router.h"

#include "pelk_common/utf8.h"

#include "web/error_document.h"
#include "pelk_common/log.h"

#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <tuple>

namespace pelk::web {
namespace urls = boost::urls;

namespace {

// A request target split into what routing needs.
struct ParsedTarget {
  std::vector<std::string> segments;  // decoded, non-empty
  std::vector<std::pair<std::string, std::string>> query;  // decoded key and value, in order
};

std::optional<ParsedTarget> parse_target(std::string_view target) {
  auto url = urls::parse_origin_form(target);
  if (!url) return std::nullopt;
  ParsedTarget parsed;
  // Split by hand: Boost.URL's segment view drops a "." that opens the path ("/./" has no
  // segments there, "/." has one), and "/./" must route as "/." does.
  std::string_view path = url->encoded_path();
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view piece = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (piece.empty()) continue;
    parsed.segments.push_back(pelk::to_utf8_lossy(urls::make_pct_string_view(piece).value().decode()));
  }
  const urls::encoding_opts plus_as_space{true};
  for (auto param : url->encoded_params()) {
    std::string value = param.has_value ? param.value.decode(plus_as_space) : std::string();
    parsed.query.emplace_back(pelk::to_utf8_lossy(param.key.decode(plus_as_space)),
                              pelk::to_utf8_lossy(value));
  }
  return parsed;
}

enum class SegmentKind { fixed, parameter, remainder };

struct PatternSegment {
  SegmentKind kind;
  std::string text;  // the fixed text, or the parameter's name
};

struct QueryField {
  bool is_parameter;
  std::string key;    // the field's name, or the parameter's name
  std::string value;  // fixed fields only; empty for "?flag"
};

// "<name>" -> name, "<path..>" -> path (remainder); anything else is fixed text.
PatternSegment parse_pattern_segment(std::string_view text) {
  if (text.size() > 2 && text.front() == '<' && text.back() == '>') {
    std::string_view inner = text.substr(1, text.size() - 2);
    if (inner.size() > 2 && inner.ends_with("..")) {
      return {SegmentKind::remainder, std::string(inner.substr(0, inner.size() - 2))};
    }
    return {SegmentKind::parameter, std::string(inner)};
  }
  return {SegmentKind::fixed, std::string(text)};
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t at = text.find(separator);
    std::string_view part = text.substr(0, at);
    if (!part.empty()) parts.push_back(part);
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::vector<PatternSegment> parse_path_pattern(std::string_view path) {
  std::vector<PatternSegment> segments;
  for (std::string_view text : split(path, '/')) segments.push_back(parse_pattern_segment(text));
  return segments;
}

std::vector<QueryField> parse_query_pattern(std::string_view query) {
  std::vector<QueryField> fields;
  for (std::string_view text : split(query, '&')) {
    PatternSegment part = parse_pattern_segment(text);
    if (part.kind == SegmentKind::parameter) {
      fields.push_back({true, part.text, {}});
    } else {
      std::size_t equals = text.find('=');
      fields.push_back({false, std::string(text.substr(0, equals)),
                        equals == std::string_view::npos ? std::string()
                                                         : std::string(text.substr(equals + 1))});
    }
  }
  return fields;
}

// Path class: only fixed segments 0, fixed and parameters 1, only parameters 2. An empty path
// (the pattern "/") counts as fixed.
int path_class(const std::vector<PatternSegment>& segments) {
  bool any_fixed = false;
  bool any_parameter = false;
  for (const auto& segment : segments) {
    (segment.kind == SegmentKind::fixed ? any_fixed : any_parameter) = true;
  }
  if (!any_parameter) return 0;
  return any_fixed ? 1 : 2;
}

// Query class: only fixed fields 0, fixed and parameters 1, only parameters 2, no query part 3.
int query_class(const std::vector<QueryField>& fields) {
  if (fields.empty()) return 3;
  bool any_fixed = false;
  bool any_parameter = false;
  for (const auto& field : fields) (field.is_parameter ? any_parameter : any_fixed) = true;
  if (!any_parameter) return 0;
  return any_fixed ? 1 : 2;
}

std::string full_pattern(const Route& route) {
  if (route.base.empty() || route.base == "/") return route.pattern;
  std::string full = route.base;
  if (full.back() == '/' && route.pattern.starts_with('/')) full.pop_back();
  return full + route.pattern;
}

std::string_view log_name(const Route& route) {
  return route.display_name.empty() ? std::string_view(route.name) : route.display_name;
}

std::string status_line(http::status status) {
  auto code = static_cast<unsigned>(status);
  std::string_view reason = http::obsolete_reason(status);
  if (reason == "<unknown-status>") reason = status_reason(code);
  return fmt::format("{} {}", code, reason);
}

std::string describe_character(char c) {
  return fmt::format("'{}'", escape_controls(std::string_view(&c, 1)));
}

}  // namespace

struct Router::Entry {
  Route route;
  std::vector<PatternSegment> segments;  // base and pattern together
  std::vector<QueryField> query;
  int computed_rank = 0;
  std::size_t mount_index = 0;

  // Sort key: computed ranks first, explicit ranks after all of them, then mount order.
  std::tuple<bool, int, std::size_t> precedence() const {
    return {route.rank.has_value(), route.rank.value_or(computed_rank), mount_index};
  }

  bool matches_shape(const ParsedTarget& target) const;
  Candidate convert(const ParsedTarget& target) const;
};

bool Router::Entry::matches_shape(const ParsedTarget& target) const {
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const PatternSegment& segment = segments[i];
    if (segment.kind == SegmentKind::remainder) return true;
    if (i >= target.segments.size()) return false;
    if (segment.kind == SegmentKind::fixed && segment.text != target.segments[i]) return false;
  }
  if (target.segments.size() != segments.size()) return false;
  for (const QueryField& field : query) {
    if (field.is_parameter) continue;
    bool present = std::any_of(target.query.begin(), target.query.end(), [&](const auto& pair) {
      return pair.first == field.key && pair.second == field.value;
    });
    if (!present) return false;
  }
  return true;
}

Candidate Router::Entry::convert(const ParsedTarget& target) const {
  Candidate candidate;
  candidate.route = &route;
  RouteParams params;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const PatternSegment& segment = segments[i];
    if (segment.kind == SegmentKind::fixed) continue;
    if (segment.kind == SegmentKind::remainder) {
      std::vector<std::string> rest(target.segments.begin() + static_cast<std::ptrdiff_t>(i),
                                    target.segments.end());
      auto remainder_kind = route.param_kinds.find(segment.text);
      const bool tree_path = remainder_kind != route.param_kinds.end() && remainder_kind->second == ParamKind::tree_path;
      auto cleaned = tree_path ? clean_tree_path(rest) : clean_path_segments(rest);
      if (!cleaned) {
        candidate.conversion_warning =
            fmt::format("`{}` param is forwarded: {}", segment.text, cleaned.error());
        return candidate;
      }
      params.segments[segment.text] = std::move(*cleaned);
      break;
    }
    auto kind = route.param_kinds.find(segment.text);
    if (kind != route.param_kinds.end() && kind->second == ParamKind::unsigned64) {
      auto number = parse_unsigned64(target.segments[i]);
      if (!number) {
        candidate.conversion_warning =
            fmt::format("`{}` param is forwarded: {}", segment.text, number.error());
        return candidate;
      }
      params.numbers[segment.text] = *number;
    } else {
      params.segments[segment.text] = target.segments[i];
    }
  }
  for (const QueryField& field : query) {
    if (!field.is_parameter) continue;
    auto found = std::find_if(target.query.begin(), target.query.end(),
                              [&](const auto& pair) { return pair.first == field.key; });
    params.query[field.key] =
        found == target.query.end() ? std::nullopt : std::optional<std::string>(found->second);
  }
  candidate.params = std::move(params);
  return candidate;
}

Router::Router() = default;
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

void Router::add(Route route) {
  std::string_view pattern = route.pattern;
  std::size_t question = pattern.find('?');
  std::vector<PatternSegment> own_segments = parse_path_pattern(pattern.substr(0, question));
  std::vector<QueryField> query = question == std::string_view::npos
                                      ? std::vector<QueryField>{}
                                      : parse_query_pattern(pattern.substr(question + 1));

  Entry entry;
  entry.segments = parse_path_pattern(route.base);
  entry.segments.insert(entry.segments.end(), own_segments.begin(), own_segments.end());
  for (std::size_t i = 0; i + 1 < entry.segments.size(); ++i) {
    if (entry.segments[i].kind == SegmentKind::remainder) {
      throw std::invalid_argument("route " + route.name + ": a <name..> segment must be the last");
    }
  }
  entry.computed_rank = path_class(own_segments) * 4 + query_class(query);
  entry.query = std::move(query);
  entry.mount_index = entries_.size();
  entry.route = std::move(route);

  auto position = std::upper_bound(
      entries_.begin(), entries_.end(), entry,
      [](const Entry& a, const Entry& b) { return a.precedence() < b.precedence(); });
  entries_.insert(position, std::move(entry));
}

std::vector<std::string> Router::collisions() const {
  // Two patterns collide when some path matches both: segment by segment a fixed text must
  // equal a fixed text, a parameter matches anything, and a remainder matches all the rest.
  auto paths_collide = [](const Entry& a, const Entry& b) {
    std::size_t i = 0;
    for (; i < a.segments.size() && i < b.segments.size(); ++i) {
      const PatternSegment& x = a.segments[i];
      const PatternSegment& y = b.segments[i];
      if (x.kind == SegmentKind::remainder || y.kind == SegmentKind::remainder) return true;
      if (x.kind == SegmentKind::fixed && y.kind == SegmentKind::fixed && x.text != y.text) {
        return false;
      }
    }
    // One pattern is used up: the other collides only if what is left is a remainder.
    if (a.segments.size() == b.segments.size()) return true;
    const auto& longer = a.segments.size() > b.segments.size() ? a.segments : b.segments;
    return longer.size() == i + 1 && longer[i].kind == SegmentKind::remainder;
  };

  std::vector<std::string> lines;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    for (std::size_t j = i + 1; j < entries_.size(); ++j) {
      const Entry& a = entries_[i];
      const Entry& b = entries_[j];
      if (a.route.method != b.route.method) continue;
      if (std::get<0>(a.precedence()) != std::get<0>(b.precedence()) ||
          std::get<1>(a.precedence()) != std::get<1>(b.precedence())) {
        continue;
      }
      if (!paths_collide(a, b)) continue;
      lines.push_back(
          fmt::format("{} collides with {}", describe_route(a.route), describe_route(b.route)));
    }
  }
  return lines;
}

std::vector<const Route*> Router::routes() const {
  std::vector<const Route*> ordered;
  ordered.reserve(entries_.size());
  for (const Entry& entry : entries_) ordered.push_back(&entry.route);
  return ordered;
}

RoutePlan Router::plan(http::verb method, std::string_view target) const {
  RoutePlan plan;
  plan.method = method;
  plan.path = std::string(target);
  std::optional<ParsedTarget> parsed = parse_target(target);
  if (!parsed) return plan;

  auto collect = [&](http::verb wanted) {
    for (const Entry& entry : entries_) {
      if (entry.route.method == wanted && entry.matches_shape(*parsed)) {
        plan.candidates.push_back(entry.convert(*parsed));
      }
    }
  };
  collect(method);
  if (plan.candidates.empty() && method == http::verb::head) {
    plan.method = http::verb::get;
    plan.head_as_get = true;
    collect(http::verb::get);
  }
  return plan;
}

const Candidate* RoutePlan::first_runnable() const {
  auto first = std::find_if(candidates.begin(), candidates.end(),
                            [](const Candidate& candidate) { return candidate.params.has_value(); });
  return first == candidates.end() ? nullptr : &*first;
}

BodyMode RoutePlan::body_mode() const {
  const Candidate* first = first_runnable();
  return first != nullptr ? first->route->body : BodyMode::none;
}

bool RoutePlan::blocking() const {
  return std::any_of(candidates.begin(), candidates.end(), [](const Candidate& candidate) {
    return candidate.params && candidate.route->blocking;
  });
}

Response Router::dispatch(const RoutePlan& plan, const RequestHeader& header, std::string body,
                          std::optional<UploadResult> upload,
                          const TemplateStore* templates) const {
  spdlog::logger& log = logger(LogTarget::server);
  const bool verbose = log.should_log(spdlog::level::info);
  if (verbose) {
    log.info("{} {}:", escape_controls(header.method_string()), escape_controls(plan.path));
    if (plan.head_as_get) log.info("   >> Autohandling HEAD request as GET.");
  }

  if (plan.candidates.empty()) {
    // Anyone can ask for paths that do not exist: not an error of this server.
    if (verbose) {
      log.info("No matching routes for {} {}.", escape_controls(header.method_string()), escape_controls(plan.path));
    }
    if (verbose) log.info("   >> Outcome: {}", status_line(http::status::not_found));
    return Response::document(http::status::not_found);
  }

  http::status forward_status = http::status::not_found;
  for (const Candidate& candidate : plan.candidates) {
    const Route& route = *candidate.route;
    if (verbose) log.info("   >> Matched: {}", describe_route(route));
    if (!candidate.params) {
      log.warn("{}", escape_controls(candidate.conversion_warning));
      forward_status = route.conversion_failure_status;
      if (verbose) log.info("   >> Outcome: Forward({})", status_line(forward_status));
      continue;
    }

    RequestContext context{header, *candidate.params, std::move(body), std::move(upload), templates,
                           header.method() == http::verb::head};
    Outcome outcome;
    try {
      outcome = route.handler(context);
    } catch (const std::exception& error) {
      log.error("Handler {} panicked.", log_name(route));
      log.warn("A panic is treated as an internal server error.");
      if (verbose) log.info("   >> Cause: {}", escape_controls(error.what()));
      return Response::document(http::status::internal_server_error);
    } catch (...) {
      log.error("Handler {} panicked.", log_name(route));
      log.warn("A panic is treated as an internal server error.");
      return Response::document(http::status::internal_server_error);
    }

    if (auto* response = std::get_if<Response>(&outcome)) {
      if (verbose) log.info("   >> Outcome: {}", status_line(response->status));
      return std::move(*response);
    }
    forward_status = std::get<Forward>(outcome).status;
    if (verbose) log.info("   >> Outcome: Forward({})", status_line(forward_status));
    // The next candidate gets the body as this handler left it.
    body = std::move(context.body);
    upload = std::move(context.upload);
  }
  if (verbose) {
    log.info("   >> No route answered; default document {}.", status_line(forward_status));
  }
  return Response::document(forward_status);
}

std::optional<Response> Router::quick_dispatch(const RoutePlan& plan, const RequestHeader& header,
                                              const TemplateStore* templates) const {
  if (plan.candidates.empty() || logger(LogTarget::server).should_log(spdlog::level::info)) return std::nullopt;
  const Candidate& first = plan.candidates.front();
  if (!first.params || !first.route->quick || first.route->body != BodyMode::none) return std::nullopt;
  RequestContext context{header, *first.params, {}, std::nullopt, templates, header.method() == http::verb::head};
  try {
    return first.route->quick(context);
  } catch (...) {
    return std::nullopt;  // the handler itself runs next, and reports what fails
  }
}

std::string_view method_name(http::verb method) { return http::to_string(method); }

std::string describe_route(const Route& route) {
  return fmt::format("({}) {} {}", log_name(route), method_name(route.method), full_pattern(route));
}

// The two `<path..>` conversions: `strict` refuses the names clean_path_segments refuses; otherwise
// only "/" and NUL are refused, and "." is dropped as a name of the folder it is in.
static std::expected<std::string, std::string> cleaned_segments(const std::vector<std::string>& segments, bool strict) {
  std::vector<std::string_view> accepted;
  for (std::string_view segment : segments) {
    if (segment == "..") {
      if (!accepted.empty()) accepted.pop_back();
      continue;
    }
    if (segment.empty() || (!strict && segment == ".")) continue;
    if (strict && (segment.front() == '.' || segment.front() == '*')) {
      return std::unexpected("bad first character " + describe_character(segment.front()));
    }
    if (strict && (segment.back() == ':' || segment.back() == '<' || segment.back() == '>')) {
      return std::unexpected("bad last character " + describe_character(segment.back()));
    }
    // An encoded slash would add a level the check never saw; NUL would cut the file name short.
    std::size_t bad = segment.find_first_of(std::string_view("/\0", 2));
    if (bad != std::string_view::npos) {
      return std::unexpected("bad character " + describe_character(segment[bad]));
    }
    accepted.push_back(segment);
  }
  std::string path;
  for (std::string_view segment : accepted) {
    if (!path.empty()) path += '/';
    path += segment;
  }
  return path;
}

std::expected<std::string, std::string> clean_path_segments(const std::vector<std::string>& segments) {
  return cleaned_segments(segments, true);
}

std::expected<std::string, std::string> clean_tree_path(const std::vector<std::string>& segments) {
  return cleaned_segments(segments, false);
}

std::expected<std::uint64_t, std::string> parse_unsigned64(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  std::string_view digits = text.front() == '+' ? text.substr(1) : text;
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(),
                                     [](char c) { return c >= '0' && c <= '9'; })) {
    return std::unexpected("invalid digit");
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error == std::errc::result_out_of_range) return std::unexpected("number too large");
  if (error != std::errc{} || end != digits.data() + digits.size()) {
    return std::unexpected("invalid digit");
  }
  return value;
}

}  // namespace pelk::web
