#include "platform/json.h"

#include <cmath>
#include <vector>

#include <cstdlib>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/serializer.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>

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

namespace {

// Builds the value as the library's own parser does, except for numbers that
// are not integers: the library's fast conversion can be off in the last
// digit (and reads 0e400 as NaN), so their text is converted exactly instead.
class ExactNumbers {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  ExactNumbers(json::storage_ptr sp, unsigned char* temp, std::size_t size) : st(std::move(sp), temp, size) {}

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(std::size_t n, json::error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t n, json::error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    number_.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    number_.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double, json::string_view s, json::error_code&) {
    number_.append(s.data(), s.size());
    // Correctly rounded; beyond the range of a double it gives an infinity,
    // which the writer then refuses. The C locale is the process's own.
    st.push_double(std::strtod(number_.c_str(), nullptr));
    number_.clear();
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(json::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  json::value_stack st;

 private:
  std::string number_;  // the text of the number being read
};

}  // namespace

std::optional<Value> readJson(std::string_view text) {
  json::parse_options options;
  options.max_depth = kMaxJsonDepth;
  unsigned char temp[BOOST_JSON_STACK_BUFFER_SIZE];
  json::basic_parser<ExactNumbers> parser(options, json::storage_ptr(), temp, sizeof temp);
  parser.handler().st.reset();
  json::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec || used < text.size() || !parser.done()) return std::nullopt;
  return Value::fromJsonTree(std::make_shared<const json::value>(parser.handler().st.release()));
}

}  // namespace qf
