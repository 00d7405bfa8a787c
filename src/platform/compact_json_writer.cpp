#include "platform/compact_json_writer.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <unordered_map>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/detail/format.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "platform/json.h"
#include "platform/json_escape.h"
#include "platform/json_number_text.h"

namespace qf {

namespace json = boost::json;

namespace {

// ---- the written text, walked again when an object must be rewritten ----

// Past the string whose opening quote is at `p`.
std::size_t skipString(const std::string& s, std::size_t p) {
  for (++p; s[p] != '"'; p += s[p] == '\\' ? 2 : 1) {
  }
  return p + 1;
}

// Past the value that starts at `p`, which ends at `end` at the latest.
std::size_t skipValue(const std::string& s, std::size_t p, std::size_t end) {
  if (s[p] == '"') return skipString(s, p);
  if (s[p] != '{' && s[p] != '[') {
    while (p < end && s[p] != ',' && s[p] != '}' && s[p] != ']') ++p;
    return p;
  }
  std::size_t depth = 0;
  do {
    const char c = s[p];
    if (c == '"') {
      p = skipString(s, p);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    else if (c == '}' || c == ']') --depth;
    ++p;
  } while (depth > 0);
  return p;
}

// ---- the keys of one open object ----

// Each key as the position of its opening quote relative to the object's
// '{' (never 0, which marks a free slot), with its hash, and found again by
// the escaped bytes after it: the writer's escaping is one-to-one, so equal
// keys are equal bytes. Linear probing, at most three quarters full. The hash
// beside each slot spares probing and growing a look at the key itself, far
// away in the text.
class KeyIndex {
 public:
  // True when the key whose escaped bytes are `key` is there already;
  // otherwise adds it, at `at`.
  bool findOrAdd(const char* object, std::string_view key, std::uint32_t at) {
    if ((used_ + 1) * 4 > slots_.size() * 3) grow();
    const auto hash = static_cast<std::uint32_t>(std::hash<std::string_view>{}(key));
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.at == 0) {
        slot = Slot{at, hash};
        ++used_;
        return false;
      }
      if (slot.hash != hash) continue;
      const char* const k = object + slot.at + 1;
      if (std::memcmp(k, key.data(), key.size()) == 0 && k[key.size()] == '"') return true;
    }
  }

 private:
  struct Slot {
    std::uint32_t at = 0;
    std::uint32_t hash = 0;
  };

  void grow() {
    std::vector<Slot> old(std::max<std::size_t>(16, 2 * slots_.size()));
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.at == 0) continue;
      std::size_t i = slot.hash & mask_;
      while (slots_[i].at != 0) i = (i + 1) & mask_;
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t used_ = 0;
};

// Objects with up to this many keys compare a new key with each of them.
constexpr std::size_t kSmallObject = 8;

struct SmallKey {
  std::uint32_t at;  // the opening quote, relative to the object's '{'
  std::uint32_t length;
};

struct OpenObject {
  OpenObject(std::size_t start, std::size_t keysBegin) : start(start), keysBegin(keysBegin) {}

  std::size_t start;      // its '{' in the text written
  std::size_t keysBegin;  // its keys in the small keys, while it has no index
  std::size_t members = 0;
  bool duplicates = false;  // a key came twice: rewritten when it ends
  std::unique_ptr<KeyIndex> index;
};

struct Level {
  bool object;
  bool hasItems;
};

// The parser's handler: writes each value as it is read.
class Writer {
 public:
  // The limits of the reader that builds trees, so that the same texts fail.
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  Writer(std::string& out, CompactJsonWriter::OnUnholdable onUnholdable) : out_(out), onUnholdable_(onUnholdable) {}

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code& ec) {
    if (!beginValue(true, ec)) return false;
    levels_.push_back({true, false});
    objects_.emplace_back(out_.size(), smallKeys_.size());
    out_ += '{';
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    OpenObject& o = objects_.back();
    if (o.duplicates) rewriteMembers(o.start);
    out_ += '}';
    members_ = o.members;  // the outermost object ends last
    smallKeys_.resize(o.keysBegin);
    objects_.pop_back();
    levels_.pop_back();
    return true;
  }
  bool on_array_begin(json::error_code& ec) {
    if (!beginValue(false, ec)) return false;
    levels_.push_back({false, false});
    out_ += '[';
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    out_ += ']';
    levels_.pop_back();
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (!inKey_) beginKey();
    appendJsonEscaped(out_, s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
    if (!inKey_) beginKey();
    appendJsonEscaped(out_, s);
    inKey_ = false;
    return endKey(ec);
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code& ec) {
    if (!inString_ && !beginString(ec)) return false;
    appendJsonEscaped(out_, s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    if (!inString_ && !beginString(ec)) return false;
    appendJsonEscaped(out_, s);
    out_ += '"';
    inString_ = false;
    return true;
  }

  bool on_number_part(json::string_view s, json::error_code&) {
    number_.part(s);
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view, json::error_code& ec) {
    number_.clear();
    if (!beginValue(false, ec)) return false;
    char text[json::detail::max_number_chars + 1];
    out_.append(text, json::detail::format_int64(text, i));
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code& ec) {
    number_.clear();
    if (!beginValue(false, ec)) return false;
    char text[json::detail::max_number_chars + 1];
    out_.append(text, json::detail::format_uint64(text, u));
    return true;
  }
  bool on_double(double, json::string_view s, json::error_code& ec) {
    const double d = number_.finish(s);
    const bool ok = beginValue(false, ec) && (std::isfinite(d) ? writeDouble(d) : keepUnholdable(ec));
    number_.clear();
    return ok;
  }
  bool on_bool(bool b, json::error_code& ec) {
    if (!beginValue(false, ec)) return false;
    out_ += b ? "true" : "false";
    return true;
  }
  bool on_null(json::error_code& ec) {
    if (!beginValue(false, ec)) return false;
    out_ += "null";
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  std::size_t members() const noexcept { return members_; }
  bool holdable() const noexcept { return holdable_; }

 private:
  static bool fail(json::error_code& ec) {
    ec = json::error::syntax;  // what failed is told by the writer's own state
    return false;
  }

  // Only an object may stand at the top; in an array, values are separated
  // by commas (in an object, the key has written them).
  bool beginValue(bool object, json::error_code& ec) {
    if (levels_.empty()) return object || fail(ec);
    Level& level = levels_.back();
    if (!level.object) {
      if (level.hasItems) out_ += ',';
      level.hasItems = true;
    }
    return true;
  }
  bool beginString(json::error_code& ec) {
    if (!beginValue(false, ec)) return false;
    out_ += '"';
    inString_ = true;
    return true;
  }
  void beginKey() {
    Level& level = levels_.back();
    if (level.hasItems) out_ += ',';
    level.hasItems = true;
    keyAt_ = out_.size();
    out_ += '"';
    inKey_ = true;
  }

  // The key just written is looked for among the object's keys; one that
  // comes again is written again too, and the object is rewritten when it ends.
  bool endKey(json::error_code& ec) {
    OpenObject& o = objects_.back();
    const std::string_view key(out_.data() + keyAt_ + 1, out_.size() - keyAt_ - 1);
    if (keyAt_ - o.start > std::numeric_limits<std::uint32_t>::max()) return fail(ec);  // one object above 4 GiB
    const auto at = static_cast<std::uint32_t>(keyAt_ - o.start);
    const char* const object = out_.data() + o.start;
    bool seen = false;
    if (o.index) {
      seen = o.index->findOrAdd(object, key, at);
    } else {
      for (std::size_t i = o.keysBegin; i < smallKeys_.size() && !seen; ++i) {
        const SmallKey& k = smallKeys_[i];
        seen = k.length == key.size() && std::memcmp(object + k.at + 1, key.data(), key.size()) == 0;
      }
      if (!seen && smallKeys_.size() - o.keysBegin < kSmallObject) {
        smallKeys_.push_back({at, static_cast<std::uint32_t>(key.size())});
      } else if (!seen) {
        // The object's keys are the last small keys: it is the innermost open object.
        o.index = std::make_unique<KeyIndex>();
        for (std::size_t i = o.keysBegin; i < smallKeys_.size(); ++i) {
          const SmallKey& k = smallKeys_[i];
          o.index->findOrAdd(object, std::string_view(object + k.at + 1, k.length), k.at);
        }
        smallKeys_.resize(o.keysBegin);
        o.index->findOrAdd(object, key, at);
      }
    }
    if (seen) o.duplicates = true;
    else ++o.members;
    out_.append("\":", 2);
    return true;
  }

  bool writeDouble(double d) {
    char text[json::detail::max_number_chars + 1];
    out_.append(text, json::detail::format_double(text, d));
    return true;
  }
  bool keepUnholdable(json::error_code& ec) {
    holdable_ = false;
    if (onUnholdable_ == CompactJsonWriter::OnUnholdable::stop) return fail(ec);
    out_ += number_.text();
    return true;
  }

  // The members of the object whose '{' is at `start`, written as they came,
  // become each key once, in the place where it came first, with the value
  // it had last: what the reader that builds trees makes of them.
  void rewriteMembers(std::size_t start) {
    struct Member {
      std::size_t key;    // its opening quote
      std::size_t colon;  // after the key
      std::size_t end;    // past the value
    };
    std::vector<Member> members;
    const std::size_t end = out_.size();
    for (std::size_t p = start + 1; p < end; ++p) {  // ++p: over the comma
      Member m;
      m.key = p;
      m.colon = skipString(out_, p);
      m.end = p = skipValue(out_, m.colon + 1, end);
      members.push_back(m);
    }
    std::unordered_map<std::string_view, std::size_t> first;
    std::vector<std::size_t> valueOf(members.size(), SIZE_MAX);  // for each first member, whose value it gets
    for (std::size_t i = 0; i < members.size(); ++i) {
      const std::string_view key(out_.data() + members[i].key, members[i].colon - members[i].key);
      const auto [it, fresh] = first.emplace(key, i);
      valueOf[it->second] = i;
    }
    std::string rewritten;
    rewritten.reserve(end - start - 1);
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (valueOf[i] == SIZE_MAX) continue;
      if (!rewritten.empty()) rewritten += ',';
      rewritten.append(out_, members[i].key, members[i].colon + 1 - members[i].key);
      const Member& v = members[valueOf[i]];
      rewritten.append(out_, v.colon + 1, v.end - v.colon - 1);
    }
    out_.resize(start + 1);
    out_ += rewritten;
  }

  std::string& out_;
  const CompactJsonWriter::OnUnholdable onUnholdable_;
  std::vector<Level> levels_;
  std::vector<OpenObject> objects_;    // the open objects, innermost last
  std::vector<SmallKey> smallKeys_;    // the keys of open objects without an index, outermost first
  std::size_t keyAt_ = 0;              // the opening quote of the key being written
  bool inKey_ = false;
  bool inString_ = false;
  JsonNumberText number_;
  std::size_t members_ = 0;
  bool holdable_ = true;
};

}  // namespace

struct CompactJsonWriter::Impl {
  Impl(std::string& out, OnUnholdable onUnholdable)
      : out(out), start(out.size()), onUnholdable(onUnholdable), parser(options(), out, onUnholdable) {}

  static json::parse_options options() {
    json::parse_options o;
    o.max_depth = kMaxJsonDepth;
    return o;
  }

  std::string& out;
  const std::size_t start;  // what `out` held before
  const OnUnholdable onUnholdable;
  json::basic_parser<Writer> parser;
  bool failed = false;
};

CompactJsonWriter::CompactJsonWriter(std::string& out, OnUnholdable onUnholdable)
    : impl_(std::make_unique<Impl>(out, onUnholdable)) {}
CompactJsonWriter::~CompactJsonWriter() = default;
CompactJsonWriter::CompactJsonWriter(CompactJsonWriter&&) noexcept = default;

bool CompactJsonWriter::write(std::string_view piece) {
  Impl& im = *impl_;
  if (im.failed) return false;
  json::error_code ec;
  // With more to come the parser takes every byte it can; fewer means bytes
  // after the end of the value.
  const std::size_t used = im.parser.write_some(true, piece.data(), piece.size(), ec);
  im.failed = ec || used < piece.size();
  return !im.failed;
}

CompactJsonWriter::Outcome CompactJsonWriter::finish() {
  Impl& im = *impl_;
  if (!im.failed) {
    json::error_code ec;
    im.parser.write_some(false, "", 0, ec);
    im.failed = ec || !im.parser.done();
  }
  const bool holdable = im.parser.handler().holdable();
  if (!im.failed) return holdable ? Outcome::object : Outcome::objectJsonCannotHold;
  im.out.resize(im.start);
  // Stopped at such a number, the text was read no further.
  return !holdable && im.onUnholdable == OnUnholdable::stop ? Outcome::objectJsonCannotHold : Outcome::notAnObject;
}

std::size_t CompactJsonWriter::members() const noexcept { return impl_->parser.handler().members(); }

}  // namespace qf
