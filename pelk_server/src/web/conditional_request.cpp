#include "web/conditional_request.h"

#include "pelk_common/ascii.h"

#include <fmt/format.h>

#include <limits>

namespace pelk::web {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Decimal digits only, at least one; a value past 64 bits saturates (it lies past any body).
std::optional<std::uint64_t> parse_position(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return value;
}

ParsedRange parse_byte_range(std::string_view range, std::uint64_t size) {
  std::size_t dash = range.find('-');
  if (dash == std::string_view::npos) return {};
  std::string_view first_text = range.substr(0, dash);
  std::string_view last_text = range.substr(dash + 1);
  if (first_text.empty()) {
    auto suffix = parse_position(last_text);
    if (!suffix) return {};
    if (*suffix == 0 || size == 0) return {RangeKind::unsatisfiable, {}};
    std::uint64_t length = std::min(*suffix, size);
    return {RangeKind::satisfiable, {size - length, length}};
  }
  auto first = parse_position(first_text);
  if (!first) return {};
  std::uint64_t last = kMax;
  if (!last_text.empty()) {
    auto parsed = parse_position(last_text);
    if (!parsed || *parsed < *first) return {};
    last = *parsed;
  }
  if (*first >= size) return {RangeKind::unsatisfiable, {}};
  last = std::min(last, size - 1);
  return {RangeKind::satisfiable, {*first, last - *first + 1}};
}

struct EntityTag {
  bool weak = false;
  std::string_view opaque;  // with its quotes
};

// Reads one entity tag from the front of `text` and removes it; nothing when malformed.
std::optional<EntityTag> take_entity_tag(std::string_view& text) {
  EntityTag tag;
  if (text.starts_with("W/")) {
    tag.weak = true;
    text.remove_prefix(2);
  }
  if (text.empty() || text.front() != '"') return std::nullopt;
  std::size_t close = text.find('"', 1);
  if (close == std::string_view::npos) return std::nullopt;
  tag.opaque = text.substr(0, close + 1);
  text.remove_prefix(close + 1);
  return tag;
}

std::optional<EntityTag> whole_entity_tag(std::string_view text) {
  text = trim_blanks(text);
  auto tag = take_entity_tag(text);
  if (!tag || !text.empty()) return std::nullopt;
  return tag;
}

void drop_body(Response& response) {
  response.body.clear();
  response.file.reset();
  response.content_type.clear();
}

}  // namespace

ParsedRange parse_range(std::string_view value, std::uint64_t size) {
  value = trim_blanks(value);
  constexpr std::string_view kUnit = "bytes=";
  if (!starts_with_ignoring_case(value, kUnit)) return {};
  value.remove_prefix(kUnit.size());
  std::optional<std::string_view> only;
  // Empty list elements are allowed by the list syntax; more than one range is not served.
  while (true) {
    std::size_t comma = value.find(',');
    std::string_view element = trim_blanks(value.substr(0, comma));
    if (!element.empty()) {
      if (only) return {};
      only = element;
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  if (!only) return {};
  return parse_byte_range(*only, size);
}

bool if_none_match_matches(std::string_view value, std::string_view etag) {
  auto own = whole_entity_tag(etag);
  value = trim_blanks(value);
  if (value == "*") return true;
  if (!own) return false;
  while (true) {
    while (!value.empty() && (value.front() == ',' || value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    if (value.empty()) return false;
    auto tag = take_entity_tag(value);
    if (!tag) return false;
    if (tag->opaque == own->opaque) return true;
  }
}

bool if_range_matches(std::string_view value, std::string_view etag) {
  auto own = whole_entity_tag(etag);
  auto given = whole_entity_tag(value);
  return own && given && !own->weak && !given->weak && own->opaque == given->opaque;
}

std::optional<ByteRange> apply_conditional_request(Response& response, const RequestHeader& request) {
  if (response.status != http::status::ok || response.error_document || response.stream) return std::nullopt;
  auto etag_field = response.headers.find(http::field::etag);
  if (etag_field == response.headers.end()) return std::nullopt;
  const http::verb method = request.method();
  if (method != http::verb::get && method != http::verb::head) return std::nullopt;
  const std::string etag{etag_field->value()};
  // A file that is not open leaves the string body in charge, as the writer does.
  const bool has_file = response.file && response.file->is_open();
  const std::uint64_t size = has_file ? response.file->size() : response.body.size();

  response.headers.set(http::field::accept_ranges, "bytes");
  if (auto condition = request.find(http::field::if_none_match); condition != request.end()) {
    if (if_none_match_matches(condition->value(), etag)) {
      response.status = http::status::not_modified;
      drop_body(response);
      return std::nullopt;
    }
  }
  // Only GET defines range handling; a HEAD answer keeps the whole body's headers.
  auto range_field = request.find(http::field::range);
  if (method != http::verb::get || range_field == request.end()) return std::nullopt;
  if (auto condition = request.find(http::field::if_range);
      condition != request.end() && !if_range_matches(condition->value(), etag)) {
    return std::nullopt;
  }
  ParsedRange parsed = parse_range(range_field->value(), size);
  switch (parsed.kind) {
    case RangeKind::ignored:
      return std::nullopt;
    case RangeKind::unsatisfiable:
      response.status = http::status::range_not_satisfiable;
      response.headers.set(http::field::content_range, fmt::format("bytes */{}", size));
      drop_body(response);
      return std::nullopt;
    case RangeKind::satisfiable:
      break;
  }
  const ByteRange range = parsed.range;
  response.status = http::status::partial_content;
  response.headers.set(http::field::content_range,
                       fmt::format("bytes {}-{}/{}", range.first, range.first + range.length - 1, size));
  if (has_file) return range;
  response.body = response.body.substr(range.first, range.length);
  return std::nullopt;
}

}  // namespace pelk::web
