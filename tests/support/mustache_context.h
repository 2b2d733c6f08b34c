#pragma once
// A JSON context as the Mustache engine's data, converted the way the template store converts it
// (objects, lists, strings, booleans; numbers as their decimal text; null as false), written
// plainly so that the compiled templates can be checked against the engine.

#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <kainjow/mustache.hpp>

#include <string>

namespace pelk::test {

inline kainjow::mustache::data engine_data(const boost::json::value& value) {
  namespace json = boost::json;
  namespace mu = kainjow::mustache;
  switch (value.kind()) {
    case json::kind::object: {
      mu::data out(mu::data::type::object);
      for (const auto& member : value.get_object()) out.set(std::string(member.key()), engine_data(member.value()));
      return out;
    }
    case json::kind::array: {
      mu::data out(mu::data::type::list);
      for (const auto& element : value.get_array()) out.push_back(engine_data(element));
      return out;
    }
    case json::kind::string: return mu::data(std::string(value.get_string()));
    case json::kind::bool_: return mu::data(value.get_bool());
    case json::kind::uint64: return mu::data(fmt::format("{}", value.get_uint64()));
    case json::kind::int64: return mu::data(fmt::format("{}", value.get_int64()));
    case json::kind::double_: return mu::data(fmt::format("{}", value.get_double()));
    case json::kind::null: return mu::data(false);
  }
  return mu::data(false);
}

}  // namespace pelk::test
