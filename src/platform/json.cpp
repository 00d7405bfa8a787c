#include "platform/json.h"

#include <cmath>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serializer.hpp>
#include <boost/json/value.hpp>

#include "platform/utf8.h"

namespace qf {

namespace json = boost::json;

namespace {

// Whether the serializer would write valid JSON for this tree. Iterative, so
// that a deeply nested value cannot exhaust the stack.
bool writable(const json::value& root) {
  std::vector<const json::value*> pending{&root};
  while (!pending.empty()) {
    const json::value* v = pending.back();
    pending.pop_back();
    switch (v->kind()) {
      case json::kind::double_:
        if (!std::isfinite(v->get_double())) return false;
        break;
      case json::kind::string:
        if (!isValidUtf8(v->get_string())) return false;
        break;
      case json::kind::array:
        for (const json::value& item : v->get_array()) pending.push_back(&item);
        break;
      case json::kind::object:
        for (const json::key_value_pair& kv : v->get_object()) {
          if (!isValidUtf8(kv.key())) return false;
          pending.push_back(&kv.value());
        }
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace

bool appendJson(const Value& value, std::string& out) {
  const json::value* tree = value.jsonTree();
  if (tree == nullptr) {
    if (value.kind() != Value::Kind::null) return false;  // foreign object or non-string key
    out += "null";
    return true;
  }
  if (!writable(*tree)) return false;
  json::serializer sr;
  sr.reset(tree);
  const std::size_t start = out.size();
  std::size_t used = start;
  while (!sr.done()) {
    if (out.size() - used < 256) out.resize(std::max<std::size_t>(out.size() * 2, used + 512));
    used += sr.read(out.data() + used, out.size() - used).size();
  }
  out.resize(used);
  return true;
}

std::optional<std::string> writeJson(const Value& value) {
  std::string out;
  if (!appendJson(value, out)) return std::nullopt;
  return out;
}

std::optional<Value> readJson(std::string_view text) {
  json::parse_options options;
  options.max_depth = kMaxJsonDepth;
  boost::system::error_code ec;
  json::value parsed = json::parse(text, ec, json::storage_ptr(), options);
  if (ec) return std::nullopt;
  return Value::fromJsonTree(std::make_shared<const json::value>(std::move(parsed)));
}

}  // namespace qf
