#include "platform/json.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/serializer.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>

#include "platform/compact_json_writer.h"
#include "platform/json_escape.h"
#include "platform/json_exponent_cap.h"
#include "platform/json_number_text.h"
#include "platform/json_reader_limits.h"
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
      default: break;
    }
  }
  return true;
}

}  // namespace

JsonFit appendJsonWithin(const Value& value, std::size_t maxBytes, std::string& out) {
  if (const std::optional<Value::JsonText> text = value.jsonText()) {
    if (!text->holdable) return JsonFit::notJson;
    if (text->text.size() > maxBytes) return JsonFit::tooLarge;
    out += text->text;
    return JsonFit::written;
  }
  const json::value* tree = value.jsonTree();
  if (tree == nullptr) {
    if (value.kind() != Value::Kind::null) return JsonFit::notJson;  // foreign object or non-string key
    if (maxBytes < 4) return JsonFit::tooLarge;
    out += "null";
    return JsonFit::written;
  }
  if (!writable(*tree)) return JsonFit::notJson;
  json::serializer sr;
  sr.reset(tree);
  const std::size_t start = out.size();
  std::size_t used = start;
  while (!sr.done()) {
    if (used - start > maxBytes) break;
    if (out.size() - used < 256) out.resize(std::max<std::size_t>(out.size() * 2, used + 512));
    used += sr.read(out.data() + used, out.size() - used).size();
  }
  if (used - start > maxBytes) {
    out.resize(start);
    return JsonFit::tooLarge;
  }
  out.resize(used);
  return JsonFit::written;
}

bool appendJson(const Value& value, std::string& out) {
  return appendJsonWithin(value, SIZE_MAX, out) == JsonFit::written;
}

std::optional<std::string> writeJson(const Value& value) {
  std::string out;
  if (!appendJson(value, out)) return std::nullopt;
  return out;
}

namespace {

// Builds the value as the library's own parser does, except for numbers that
// are not integers, which are converted exactly from their text.
class ExactNumbers : public JsonReaderLimits {
 public:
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
    number_.part(s);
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
    // Beyond the range of a double it is an infinity, which the writer refuses.
    st.push_double(number_.finish(s));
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
  JsonNumberText number_;
};

}  // namespace

std::optional<Value> readJson(std::string_view text) {
  json::parse_options options;
  options.max_depth = kMaxJsonDepth;
  unsigned char temp[BOOST_JSON_STACK_BUFFER_SIZE];
  json::basic_parser<ExactNumbers> parser(options, json::storage_ptr(), temp, sizeof temp);
  parser.handler().st.reset();
  json::error_code ec;
  bool failed = false;
  const auto give = [&](std::string_view bytes) {
    if (failed) return;
    // Fewer bytes used than given: bytes after the end of the value.
    failed = parser.write_some(true, bytes.data(), bytes.size(), ec) < bytes.size() || ec;
  };
  JsonExponentCap exponents;
  exponents.pass(text, give);
  exponents.finish(give);
  if (!failed) parser.write_some(false, "", 0, ec);
  if (failed || ec || !parser.done()) return std::nullopt;
  return Value::fromJsonTree(std::make_shared<const json::value>(parser.handler().st.release()));
}

std::optional<Value> readJsonObject(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());  // white space aside, about the same size
  CompactJsonWriter writer(compact);
  writer.write(text);
  switch (writer.finish()) {
    case CompactJsonWriter::Outcome::notAnObject: return std::nullopt;
    case CompactJsonWriter::Outcome::object: return Value::fromJsonText(std::move(compact), writer.members(), true);
    case CompactJsonWriter::Outcome::objectJsonCannotHold:
      return Value::fromJsonText(std::move(compact), writer.members(), false);
  }
  return std::nullopt;
}

namespace {

// Builds the value of one member of the top-level object, and nothing else:
// the events of the rest only move the depth.
class MemberReader : public JsonReaderLimits {
 public:
  MemberReader(std::string_view key, unsigned char* temp, std::size_t size)
      : key_(key), st_(json::storage_ptr(), temp, size) {}

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) {
    if (depth_++ == 0) object_ = true;
    return true;
  }
  bool on_object_end(std::size_t n, json::error_code&) {
    --depth_;
    if (capturing_) {
      st_.push_object(n);
      ended();
    }
    return true;
  }
  bool on_array_begin(json::error_code&) {
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t n, json::error_code&) {
    --depth_;
    if (capturing_) {
      st_.push_array(n);
      ended();
    }
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (capturing_) st_.push_chars(s);
    else if (depth_ == 1) keyText_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (capturing_) {
      st_.push_key(s);
    } else if (depth_ == 1) {
      keyText_.append(s.data(), s.size());
      if (keyText_ == key_) {
        capturing_ = true;
        st_.reset();
      }
      keyText_.clear();
    }
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (capturing_) st_.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    if (capturing_) {
      st_.push_string(s);
      ended();
    }
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    number_.part(s);
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    number_.clear();
    if (capturing_) {
      st_.push_int64(i);
      ended();
    }
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    number_.clear();
    if (capturing_) {
      st_.push_uint64(u);
      ended();
    }
    return true;
  }
  bool on_double(double, json::string_view s, json::error_code&) {
    const double d = number_.finish(s);
    number_.clear();
    if (capturing_) {
      st_.push_double(d);
      ended();
    }
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    if (capturing_) {
      st_.push_bool(b);
      ended();
    }
    return true;
  }
  bool on_null(json::error_code&) {
    if (capturing_) {
      st_.push_null();
      ended();
    }
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  std::optional<json::value> take() {
    if (!object_) return std::nullopt;
    return std::move(found_);
  }

 private:
  // A value ended; when it is the member's own (not one inside it), the member is read.
  void ended() {
    if (depth_ != 1) return;
    capturing_ = false;
    found_ = st_.release();  // a later one under the same key replaces it
  }

  const std::string_view key_;
  json::value_stack st_;
  std::size_t depth_ = 0;
  bool object_ = false;     // the text is an object
  bool capturing_ = false;  // the events build the member's value
  std::string keyText_;     // a top-level key being read
  JsonNumberText number_;
  std::optional<json::value> found_;
};

}  // namespace

std::optional<Value> readJsonMember(std::string_view text, std::string_view key) {
  // Keys stand in the text exactly as the writer escapes them, so a member
  // that is not there at all is told at the speed of a search.
  std::string written = "\"";
  appendJsonEscaped(written, key);
  written += "\":";
  if (text.find(written) == std::string_view::npos) return std::nullopt;

  json::parse_options options;
  options.max_depth = kMaxJsonDepth;
  unsigned char temp[BOOST_JSON_STACK_BUFFER_SIZE];
  json::basic_parser<MemberReader> parser(options, key, temp, sizeof temp);
  json::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec || used < text.size() || !parser.done()) return std::nullopt;
  std::optional<json::value> member = parser.handler().take();
  if (!member) return std::nullopt;
  return Value::fromJsonTree(std::make_shared<const json::value>(std::move(*member)));
}

}  // namespace qf
