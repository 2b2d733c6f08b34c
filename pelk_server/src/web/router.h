#pragma once
// The route table. A route binds a method and a pattern under a mount base to a handler. For a
// request, every route whose method and path shape match is a candidate; candidates are tried in
// precedence order, and a route whose parameters do not convert, or whose handler forwards,
// passes the request to the next one. When no route answers, the request ends in the default
// error document: 404 when nothing matched, otherwise the status of the last forward. A handler
// that throws is answered 500 for that request alone.
//
// Pattern syntax: "/<name>/artifacts/<id>?<q>": fixed segments, "<name>" binds one segment,
// "<path..>" (last only) binds the remaining zero or more segments, "?<q>" binds a query field.
// Precedence: by path (only fixed segments; fixed and parameters; only parameters), then by
// query (only fixed fields; fixed and parameters; only parameters; no query part), judged on
// the pattern without its base; then mount order. An explicit rank (static files) comes after all.
//
// Request paths are split into percent-decoded segments (invalid UTF-8 becomes U+FFFD, "+" stays
// "+"); empty segments are ignored, so "/packages/" reaches the same route as "/packages".

#include "web/access_check.h"
#include "web/http_types.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pelk::web {

using Handler = std::function<Outcome(RequestContext&)>;
using QuickHandler = std::function<std::optional<Response>(RequestContext&)>;

// Opens the sink that a streamed body is copied into, or answers at once (the body is then not read).
using UploadOpener =
    std::function<std::variant<std::unique_ptr<UploadSink>, Outcome>(const RequestHeader&, const RouteParams&)>;

enum class BodyMode {
  none,      // the body is read and discarded (up to a small cap)
  buffered,  // the body is read whole, up to the `limits` entry named by Route::body_limit_name
  streamed,  // the body is copied into the sink of Route::open_upload, up to Route::stream_limit
};

// How a parameter converts: text as decoded; an unsigned 64-bit number; for a `<path..>`, the
// default is clean_path_segments, `tree_path` clean_tree_path.
enum class ParamKind { text, unsigned64, tree_path };

struct Route {
  std::string name;
  http::verb method = http::verb::get;
  std::string base;     // mount point, "/packages"
  std::string pattern;  // relative to the base, "/<name>/artifacts/<id>"
  Handler handler;
  std::map<std::string, ParamKind, std::less<>> param_kinds;  // segment parameters that are not text
  // The forward that a failed parameter conversion produces (the static-file route: 404, so that
  // a refused path is simply unmatched).
  http::status conversion_failure_status = http::status::unprocessable_entity;
  BodyMode body = BodyMode::none;
  std::string body_limit_name;       // buffered: key into the `limits` setting ("json")
  std::uint64_t stream_limit = 0;    // streamed: bytes the sink receives at most
  UploadOpener open_upload;          // streamed
  bool blocking = true;              // the handler touches the disk: run it off the network threads
  // A blocking route's answer from memory, tried on the network thread before the request goes
  // to the blocking pool (a kept page whose files kept their stamps: a few stats, no reads). No
  // answer sends the request to `handler` as usual. Only for routes without a body.
  QuickHandler quick;
  std::optional<int> rank;           // explicit precedence after all computed ranks (static files)
  std::string display_name;          // name in log lines when it differs from `name` (static route)
  AccessCheck access;                // runs before the body is read; none: open to everyone
  bool quiet = false;                // left out of the request log (health probes)
};

// A route that could take the request, with its parameters converted, or the forward that the
// failed conversion produces (Route::conversion_failure_status) and the warning that says why.
struct Candidate {
  const Route* route = nullptr;
  std::optional<RouteParams> params;  // no value: conversion failed
  std::string conversion_warning;     // why it failed, for the log
};

struct RoutePlan {
  http::verb method = http::verb::unknown;  // after HEAD autohandling: GET
  bool head_as_get = false;                 // a HEAD request answered as GET without body
  std::string path;                         // the request target as received (path?query), for logs
  std::vector<Candidate> candidates;        // in the order they will be tried

  // The first candidate whose parameters converted: the first handler to run, whose gate and
  // body handling apply (null when there is none).
  const Candidate* first_runnable() const;
  // The body handling of first_runnable() (none when there is no such candidate).
  BodyMode body_mode() const;
  // True when some candidate must run off the network threads.
  bool blocking() const;
};

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Adds a route; mount order breaks ties between equal ranks. A pattern whose "<x..>" segment is
  // not the last throws std::invalid_argument (a programming error, found at start-up).
  void add(Route route);

  // Pairs of routes that would match the same requests at the same precedence, as readable lines.
  std::vector<std::string> collisions() const;

  // The routes in precedence order, for the launch summary.
  std::vector<const Route*> routes() const;

  // Finds and orders the candidates for a request target ("/path?query"), converting their
  // parameters. A HEAD request that no route takes becomes GET (`head_as_get`; dispatch logs
  // "Autohandling"). A target that does not parse gets no candidates. Logs nothing.
  RoutePlan plan(http::verb method, std::string_view target) const;

  // Tries the candidates in order and returns the final response: a handler's answer, or a
  // default error document (404 when no candidate, else the last forward's status). Logs the
  // request block, forwards, "No matching routes for ..." and handler panics. Never throws.
  // Each handler gets a RequestContext built from these; a body forwarded by one handler is
  // handed to the next candidate unchanged.
  Response dispatch(const RoutePlan& plan, const RequestHeader& header, std::string body,
                    std::optional<UploadResult> upload, const TemplateStore* templates) const;

  // The answer of the first candidate's Route::quick, when it has one and answers; none otherwise
  // (then dispatch() runs as usual). Not tried while the request block is logged (info level),
  // so that the log reads as dispatch() writes it. Never throws.
  std::optional<Response> quick_dispatch(const RoutePlan& plan, const RequestHeader& header,
                                         const TemplateStore* templates) const;

 private:
  struct Entry;
  std::vector<Entry> entries_;  // kept in precedence order
};

// "GET", "POST", ... for log lines.
std::string_view method_name(http::verb method);

// "(search_packages) GET /packages/?<q>": the route's log name, method and full pattern.
std::string describe_route(const Route& route);

// The conversion of a `<path..>` parameter, shared with the static-file route: the segments
// become a relative path joined by "/" (empty for none). A segment ".." removes the last accepted
// one and never rises above the start; a segment that begins with "." or "*", ends with ":", "<"
// or ">", or holds "/" or NUL is refused, and the error names why ("bad first character '.'").
[[nodiscard]] std::expected<std::string, std::string> clean_path_segments(
    const std::vector<std::string>& segments);

// The same for a path inside a tree that its reader resolves safely beneath its top (hidden names
// are ordinary files there): "." and empty segments are dropped, ".." removes the last accepted
// one, and only a segment that holds "/" or NUL is refused.
[[nodiscard]] std::expected<std::string, std::string> clean_tree_path(const std::vector<std::string>& segments);

// An unsigned 64-bit decimal: an optional single "+", then one or more digits, at most
// 18446744073709551615. The error is the kind of failure: "invalid digit", "number too large",
// "cannot parse integer from empty string".
[[nodiscard]] std::expected<std::uint64_t, std::string> parse_unsigned64(std::string_view text);

}  // namespace pelk::web
