#include "platform/value.h"

#include <mutex>

#include <boost/json/value.hpp>

#include "platform/json.h"

namespace qf {

namespace json = boost::json;

ForeignObject::~ForeignObject() = default;

// An array or dictionary that holds something JSON cannot express, or a
// foreign object.
struct Value::Node {
  Kind kind;
  std::vector<Value> items;                      // array
  std::vector<Entry> entries;                    // dictionary
  std::shared_ptr<const ForeignObject> foreign;  // object
};

// A dictionary as its compact JSON text, as readJsonObject wrote it.
struct Value::Text {
  Text(std::string json, std::size_t members, bool holdable)
      : json(std::move(json)), members(members), holdable(holdable) {}

  // Built the first time it is asked for, from any thread, then kept.
  const std::shared_ptr<const json::value>& tree() const {
    std::call_once(built_, [this] {
      // The text is the writer's own, so it always reads back.
      if (std::optional<Value> v = readJson(json)) tree_ = std::move(v->json_);
    });
    return tree_;
  }

  const std::string json;
  const std::size_t members;  // each key once
  const bool holdable;

 private:
  mutable std::once_flag built_;
  mutable std::shared_ptr<const json::value> tree_;
};

namespace {

std::shared_ptr<const json::value> makeTree(json::value v) { return std::make_shared<const json::value>(std::move(v)); }

// A child of a shared tree, sharing ownership of the whole tree.
std::shared_ptr<const json::value> childOf(const std::shared_ptr<const json::value>& tree, const json::value& child) {
  return std::shared_ptr<const json::value>(tree, &child);
}

}  // namespace

Value::Value() noexcept = default;

Value Value::fromJsonTree(std::shared_ptr<const json::value> tree) {
  Value v;
  v.json_ = std::move(tree);
  return v;
}

Value Value::fromJsonText(std::string text, std::size_t members, bool holdable) {
  Value v;
  v.text_ = std::make_shared<const Text>(std::move(text), members, holdable);
  return v;
}

const json::value* Value::jsonTree() const {
  if (text_) return text_->tree().get();
  return json_.get();
}

std::optional<Value::JsonText> Value::jsonText() const noexcept {
  if (!text_) return std::nullopt;
  return JsonText{text_->json, text_->holdable};
}

Value Value::boolean(bool b) { return fromJsonTree(makeTree(json::value(b))); }
Value Value::integer(std::int64_t i) { return fromJsonTree(makeTree(json::value(i))); }
Value Value::unsignedInteger(std::uint64_t u) { return fromJsonTree(makeTree(json::value(u))); }
Value Value::number(double d) { return fromJsonTree(makeTree(json::value(d))); }
Value Value::string(std::string_view bytes) { return fromJsonTree(makeTree(json::value(json::string(bytes)))); }

Value Value::array(std::vector<Value> items) {
  bool allJson = true;
  for (const Value& item : items) allJson = allJson && !item.node_;
  if (allJson) {
    json::array arr;
    arr.reserve(items.size());
    for (const Value& item : items) {
      if (const json::value* tree = item.jsonTree()) arr.push_back(*tree);
      else arr.emplace_back(nullptr);
    }
    return fromJsonTree(makeTree(json::value(std::move(arr))));
  }
  Value v;
  v.node_ = std::make_shared<const Node>(Node{Kind::array, std::move(items), {}, nullptr});
  return v;
}

Value Value::dictionary(std::vector<Entry> entries) {
  bool allJson = true;
  for (const Entry& e : entries) {
    allJson = allJson && e.first.kind() == Kind::string && !e.second.node_;
  }
  if (allJson) {
    json::object obj;
    obj.reserve(entries.size());
    for (const Entry& e : entries) {
      const std::string_view key = *e.first.asString();
      if (const json::value* tree = e.second.jsonTree()) obj.insert_or_assign(key, *tree);
      else obj.insert_or_assign(key, nullptr);
    }
    return fromJsonTree(makeTree(json::value(std::move(obj))));
  }
  Value v;
  v.node_ = std::make_shared<const Node>(Node{Kind::dictionary, {}, std::move(entries), nullptr});
  return v;
}

Value Value::dictionary(std::initializer_list<std::pair<std::string_view, Value>> entries) {
  std::vector<Entry> all;
  all.reserve(entries.size());
  for (const auto& [key, value] : entries) all.emplace_back(Value::string(key), value);
  return dictionary(std::move(all));
}

Value Value::object(std::shared_ptr<const ForeignObject> object) {
  Value v;
  v.node_ = std::make_shared<const Node>(Node{Kind::object, {}, {}, std::move(object)});
  return v;
}

Value::Kind Value::kind() const noexcept {
  if (node_) return node_->kind;
  if (text_) return Kind::dictionary;
  if (!json_) return Kind::null;
  switch (json_->kind()) {
    case json::kind::null: return Kind::null;
    case json::kind::bool_: return Kind::boolean;
    case json::kind::int64: return Kind::integer;
    case json::kind::uint64: return Kind::unsignedInteger;
    case json::kind::double_: return Kind::number;
    case json::kind::string: return Kind::string;
    case json::kind::array: return Kind::array;
    case json::kind::object: return Kind::dictionary;
  }
  return Kind::null;
}

std::optional<bool> Value::asBool() const {
  if (json_ && json_->is_bool()) return json_->get_bool();
  return std::nullopt;
}

std::optional<std::int64_t> Value::asInteger() const {
  if (json_ && json_->is_int64()) return json_->get_int64();
  return std::nullopt;
}

std::optional<double> Value::asNumber() const {
  if (!json_) return std::nullopt;
  if (json_->is_double()) return json_->get_double();
  if (json_->is_int64()) return static_cast<double>(json_->get_int64());
  if (json_->is_uint64()) return static_cast<double>(json_->get_uint64());
  return std::nullopt;
}

std::optional<std::string_view> Value::asString() const {
  if (json_ && json_->is_string()) return std::string_view(json_->get_string());
  return std::nullopt;
}

std::shared_ptr<const ForeignObject> Value::foreignObject() const {
  if (node_ && node_->kind == Kind::object) return node_->foreign;
  return nullptr;
}

std::size_t Value::size() const noexcept {
  if (text_) return text_->members;
  if (node_) return node_->kind == Kind::array ? node_->items.size() : node_->entries.size();
  if (json_ && json_->is_array()) return json_->get_array().size();
  if (json_ && json_->is_object()) return json_->get_object().size();
  return 0;
}

Value Value::item(std::size_t index) const {
  if (node_ && node_->kind == Kind::array) {
    return index < node_->items.size() ? node_->items[index] : Value();
  }
  if (json_ && json_->is_array()) {
    const json::array& arr = json_->get_array();
    return index < arr.size() ? fromJsonTree(childOf(json_, arr[index])) : Value();
  }
  return Value();
}

std::vector<Value::Entry> Value::entries() const {
  if (node_ && node_->kind == Kind::dictionary) return node_->entries;
  std::vector<Entry> out;
  const std::shared_ptr<const json::value>& tree = text_ ? text_->tree() : json_;
  if (tree && tree->is_object()) {
    const json::object& obj = tree->get_object();
    out.reserve(obj.size());
    for (const json::key_value_pair& kv : obj) {
      out.emplace_back(Value::string(kv.key()), fromJsonTree(childOf(tree, kv.value())));
    }
  }
  return out;
}

std::optional<Value> Value::find(std::string_view key) const {
  if (node_ && node_->kind == Kind::dictionary) {
    // The last entry under an equal key wins, as when the dictionary was made.
    for (auto it = node_->entries.rbegin(); it != node_->entries.rend(); ++it) {
      if (it->first.asString() == key) return it->second;
    }
    return std::nullopt;
  }
  if (text_) return readJsonMember(text_->json, key);  // the one member, without the rest
  if (json_ && json_->is_object()) {
    const json::object& obj = json_->get_object();
    auto it = obj.find(key);
    if (it != obj.end()) return fromJsonTree(childOf(json_, it->value()));
  }
  return std::nullopt;
}

bool Value::isStringKeyedDictionary() const noexcept {
  if (text_) return true;
  if (json_) return json_->is_object();
  if (!node_ || node_->kind != Kind::dictionary) return false;
  for (const Entry& e : node_->entries) {
    if (e.first.kind() != Kind::string) return false;
  }
  return true;
}

bool operator==(const Value& a, const Value& b) {
  if (a.text_ || b.text_) {
    const json::value* ta = a.jsonTree();
    const json::value* tb = b.jsonTree();
    return ta != nullptr && tb != nullptr && *ta == *tb;
  }
  if (a.json_ && b.json_) return *a.json_ == *b.json_;
  if (a.kind() != b.kind()) return false;
  if (!a.node_ && !b.node_) return true;  // both null
  if (!a.node_ || !b.node_) return false;
  switch (a.node_->kind) {
    case Value::Kind::array: return a.node_->items == b.node_->items;
    case Value::Kind::dictionary: return a.node_->entries == b.node_->entries;
    case Value::Kind::object: return a.node_->foreign == b.node_->foreign;
    default: return false;
  }
}

}  // namespace qf
