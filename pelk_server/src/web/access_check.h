#pragma once
// A route's gate. It decides from the request header and the route's parameters alone, after
// routing and before any byte of the body is read (so before "100 Continue" goes out), whether
// the request may go on. A refused request is answered with the refusal; its body is never read
// or stored. What the gate checks (tokens, names) is the route's business, not the framework's.

#include "web/http_types.h"

#include <functional>
#include <optional>
#include <string>

namespace pelk::web {

struct AccessDecision {
  std::optional<Response> refusal;  // set: answer this and skip the handler and the body
  // The client presented credentials and they were wrong: its answer waits (see failure_throttle.h).
  bool failed_attempt = false;
  std::string client_name;  // who was let in, for the request log; empty when anonymous
};

// Runs on a network thread: it must not touch the disk or block.
using AccessCheck = std::function<AccessDecision(const RequestHeader&, const RouteParams&)>;

}  // namespace pelk::web
