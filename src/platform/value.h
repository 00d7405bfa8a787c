#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace boost::json {
class value;
}

namespace qf {

// A platform object that is not a JSON value at all (an extension item, say).
// The runtime can hand such objects over wherever it hands over values.
class ForeignObject {
 public:
  virtual ~ForeignObject();
};

// A value of any kind the extension runtime can deliver: JSON values (doubles
// may be NaN or infinite, strings may hold bytes that are not UTF-8), arrays,
// dictionaries whose keys may be of any kind, and foreign objects.
//
// Values are immutable and share their contents, so copying one is cheap.
// Safe to use from any thread.
//
// Representation: anything JSON-shaped (string keys, JSON leaves) lives in one
// JSON tree, and children of it are views sharing that tree. An array or
// dictionary that holds a foreign object or a non-string key anywhere lives in
// a node of its own; such a node therefore never has a JSON form. A dictionary
// read with readJsonObject is carried as its compact JSON text until someone
// looks inside: find() reads the one member asked for from the text, and the
// tree is built (once, then kept) only when something needs all of it.
class Value {
 public:
  enum class Kind : std::uint8_t {
    null,
    boolean,
    integer,          // signed 64-bit
    unsignedInteger,  // above the signed range
    number,           // double
    string,
    array,
    dictionary,
    object,  // a ForeignObject
  };
  using Entry = std::pair<Value, Value>;

  Value() noexcept;  // null

  static Value boolean(bool b);
  static Value integer(std::int64_t i);
  static Value unsignedInteger(std::uint64_t u);
  static Value number(double d);
  static Value string(std::string_view bytes);
  static Value array(std::vector<Value> items);
  // Keys of any kind. Under equal string keys the later entry wins: a JSON
  // dictionary keeps only it, and find() returns it in any dictionary.
  static Value dictionary(std::vector<Entry> entries);
  static Value dictionary(std::initializer_list<std::pair<std::string_view, Value>> entries);
  static Value object(std::shared_ptr<const ForeignObject> object);

  Kind kind() const noexcept;
  bool isNull() const noexcept { return kind() == Kind::null; }

  std::optional<bool> asBool() const;
  std::optional<std::int64_t> asInteger() const;
  std::optional<double> asNumber() const;  // any numeric kind, as a double
  std::optional<std::string_view> asString() const;
  template <class T>
  std::shared_ptr<const T> asObject() const {
    return std::dynamic_pointer_cast<const T>(foreignObject());
  }

  // Arrays: items; dictionaries: entries. Zero for anything else.
  std::size_t size() const noexcept;
  Value item(std::size_t index) const;  // arrays only; null when out of range
  std::vector<Entry> entries() const;   // dictionaries only
  // The value under the string key `key`; keys that are not strings never match.
  std::optional<Value> find(std::string_view key) const;

  // A dictionary whose keys are all strings. The values are not examined.
  bool isStringKeyedDictionary() const noexcept;

  // The JSON tree behind this value, or nullptr when the value holds something
  // JSON cannot express (foreign objects, non-string keys). A tree may still
  // hold NaN, infinities or strings that are not UTF-8. A dictionary carried
  // as text builds its tree here, the first time it is asked.
  const boost::json::value* jsonTree() const;
  static Value fromJsonTree(std::shared_ptr<const boost::json::value> tree);

  // A dictionary carried as its compact JSON text: the text, and whether JSON
  // can hold it (it may keep a number beyond the range of a double, such as
  // 1e400, as it stood in the text it was read from).
  struct JsonText {
    std::string_view text;
    bool holdable;
  };
  std::optional<JsonText> jsonText() const noexcept;

  // Structural equality; NaN is unequal to itself, as in JSON-less arithmetic.
  friend bool operator==(const Value& a, const Value& b);

 private:
  struct Node;
  struct Text;
  friend std::optional<Value> readJsonObject(std::string_view text);  // json.h: makes the texts
  static Value fromJsonText(std::string text, std::size_t members, bool holdable);
  std::shared_ptr<const ForeignObject> foreignObject() const;

  // At most one is set; none for null.
  std::shared_ptr<const boost::json::value> json_;
  std::shared_ptr<const Node> node_;
  std::shared_ptr<const Text> text_;
};

}  // namespace qf
