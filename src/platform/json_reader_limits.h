#pragma once

#include <cstddef>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

namespace qf {

// The sizes a Boost.JSON parser handler must declare, set to what the
// library's own value parser allows. Every handler here takes them from this
// one place, so that the readers that build a tree, look up one member or
// write compactly as they read all refuse exactly the same texts.
struct JsonReaderLimits {
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();
};

}  // namespace qf
