#include "platform/compact_json_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <unordered_map>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/detail/format.hpp>

#include "platform/json.h"
#include "platform/json_escape.h"
#include "platform/json_exponent_cap.h"
#include "platform/json_number_text.h"
#include "platform/json_reader_limits.h"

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

// Whether every number in compact text reads as a finite double: a number
// beyond the range of one stands in the text as it was read, and the writer's
// own numbers read back as what they were.
bool allNumbersFinite(std::string_view s) {
  std::string number;
  for (std::size_t p = 0; p < s.size();) {
    const char c = s[p];
    if (c == '"') {
      for (++p; s[p] != '"'; p += s[p] == '\\' ? 2 : 1) {
      }
      ++p;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      const std::size_t end = s.find_first_of(",]}", p);
      number.assign(s.substr(p, end - p));
      if (!std::isfinite(std::strtod(number.c_str(), nullptr))) return false;
      p = end;
    } else {
      ++p;
    }
  }
  return true;
}

// ---- the keys of open objects ----

// Keys are kept as the positions of their opening quotes relative to their
// object's '{' and compared by the escaped bytes after them: the writer's
// escaping is one-to-one, so equal keys are equal bytes.

// Up to this many keys, each new key is compared with those before it. A
// larger object has its keys compared when it ends, by sorting their hashes:
// four bytes per key while it is read and twelve for a moment at its end, and
// no table far larger than the text touched at random.
constexpr std::size_t kSmallObject = 8;

// The key whose opening quote is at `at`: its escaped bytes.
std::string_view keyAt(const char* object, std::uint32_t at) {
  const char* const k = object + at + 1;
  std::size_t n = 0;
  while (k[n] != '"') n += k[n] == '\\' ? 2 : 1;
  return std::string_view(k, n);
}

// Whether the key whose opening quote is at `at` has the escaped bytes `key`.
bool keyIs(const char* object, std::uint32_t at, std::string_view key) {
  const char* const k = object + at + 1;
  return std::memcmp(k, key.data(), key.size()) == 0 && k[key.size()] == '"';
}

// How many of the keys at `ats` are distinct (an object of more than
// kSmallObject keys, whose '{' is at `object`).
std::size_t distinctKeys(const char* object, const std::uint32_t* ats, std::size_t n) {
  std::vector<std::uint64_t> byHash(n);  // the key's hash above, its place among the keys below
  for (std::size_t i = 0; i < n; ++i) {
    const auto hash = static_cast<std::uint32_t>(std::hash<std::string_view>{}(keyAt(object, ats[i])));
    byHash[i] = std::uint64_t{hash} << 32 | i;
  }
  std::sort(byHash.begin(), byHash.end());
  std::size_t distinct = n;
  for (std::size_t run = 0; run < n;) {
    std::size_t end = run + 1;
    while (end < n && byHash[end] >> 32 == byHash[run] >> 32) ++end;
    // Keys of equal hash: each one equal to one before it is not distinct.
    for (std::size_t i = run + 1; i < end; ++i) {
      const std::string_view key = keyAt(object, ats[byHash[i] & 0xffffffff]);
      for (std::size_t j = run; j < i; ++j) {
        if (keyIs(object, ats[byHash[j] & 0xffffffff], key)) {
          --distinct;
          break;
        }
      }
    }
    run = end;
  }
  return distinct;
}

struct OpenObject {
  OpenObject(std::size_t start, std::size_t keysBegin) : start(start), keysBegin(keysBegin) {}

  std::size_t start;        // its '{' in the text written
  std::size_t keysBegin;    // its keys in the writer's keys, which end with them while it is the innermost object
  bool duplicates = false;  // a key came twice: rewritten when it ends
};

struct Level {
  bool object;
  bool hasItems;
};

// The parser's handler: writes each value as it is read.
class Writer : public JsonReaderLimits {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code& ec) {
    if (!beginValue(true, ec)) return false;
    levels_.push_back({true, false});
    objects_.emplace_back(out_.size(), keys_.size());
    out_ += '{';
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    OpenObject& o = objects_.back();
    std::size_t members = keys_.size() - o.keysBegin;
    if (members > kSmallObject) {
      const std::size_t distinct = distinctKeys(out_.data() + o.start, keys_.data() + o.keysBegin, members);
      o.duplicates = o.duplicates || distinct < members;
      members = distinct;
    }
    if (o.duplicates) rewriteMembers(o.start);
    out_ += '}';
    members_ = members;  // the outermost object ends last
    keys_.resize(o.keysBegin);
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
    if (!beginValue(false, ec)) {
      number_.clear();
      return false;
    }
    char text[json::detail::max_number_chars + 1];
    if (std::isfinite(d)) {
      out_.append(text, json::detail::format_double(text, d));
    } else {
      // Kept as it stands: a key that comes again may yet replace it.
      out_ += number_.text();
      sawUnholdable_ = true;
    }
    number_.clear();
    return true;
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
  bool sawUnholdable() const noexcept { return sawUnholdable_; }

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

  // The key just written is compared with those before it while the object
  // is small; later, keys are compared when the object ends. One that comes
  // again is written again too, and the object is rewritten when it ends.
  bool endKey(json::error_code& ec) {
    OpenObject& o = objects_.back();
    if (keyAt_ - o.start > std::numeric_limits<std::uint32_t>::max()) return fail(ec);  // one object above 4 GiB
    const auto at = static_cast<std::uint32_t>(keyAt_ - o.start);
    const std::size_t count = keys_.size() - o.keysBegin;
    bool seen = false;
    if (count < kSmallObject) {
      const char* const object = out_.data() + o.start;
      const std::string_view key(out_.data() + keyAt_ + 1, out_.size() - keyAt_ - 1);
      for (std::size_t i = o.keysBegin; i < keys_.size() && !seen; ++i) seen = keyIs(object, keys_[i], key);
    }
    if (seen) o.duplicates = true;
    else keys_.push_back(at);
    out_.append("\":", 2);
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
      valueOf[first.emplace(key, i).first->second] = i;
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
  std::vector<Level> levels_;
  std::vector<OpenObject> objects_;  // the open objects, innermost last
  std::vector<std::uint32_t> keys_;  // the keys of the open objects, outermost first
  std::size_t keyAt_ = 0;            // the opening quote of the key being written
  bool inKey_ = false;
  bool inString_ = false;
  JsonNumberText number_;
  std::size_t members_ = 0;
  bool sawUnholdable_ = false;  // a number beyond a double was written, which may since have been replaced
};

// The bytes a sequence starting with `lead` has in all (1 for a byte that
// cannot start one: the parser judges it).
std::size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xf0 && lead <= 0xf7) return 4;
  if (lead >= 0xe0) return lead <= 0xef ? 3 : 1;
  if (lead >= 0xc0) return 2;
  return 1;
}

// How many bytes at the end of `piece` begin a character that the piece
// cuts off (0 to 3).
std::size_t cutCharacter(std::string_view piece) {
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, piece.size()); ++back) {
    const auto c = static_cast<unsigned char>(piece[piece.size() - back]);
    if ((c & 0xc0) == 0x80) continue;  // a continuation byte: its lead is further back
    return sequenceLength(c) > back ? back : 0;
  }
  return 0;
}

}  // namespace

struct CompactJsonWriter::Impl {
  explicit Impl(std::string& out) : out(out), start(out.size()), parser(options(), out) {}

  static json::parse_options options() {
    json::parse_options o;
    o.max_depth = kMaxJsonDepth;
    return o;
  }

  // Gives the parser the next bytes, all of which end on a character
  // boundary, through the cap on exponents.
  void feed(std::string_view bytes) {
    if (failed || bytes.empty()) return;
    const auto give = [this](std::string_view b) { writeSome(b); };
    exponents.pass(bytes, give);
  }
  // The end of the text, to the parser.
  void end() {
    const auto give = [this](std::string_view b) { writeSome(b); };
    exponents.finish(give);
    if (failed) return;
    json::error_code ec;
    parser.write_some(false, "", 0, ec);
    failed = ec || !parser.done();
  }
  // Gives the parser bytes that end on a character boundary. While the
  // bytes given so far may end inside an escape, it gets at most
  // kResumeBytes at a time, ended on a character boundary too.
  void writeSome(std::string_view bytes) {
    while (!failed && !bytes.empty()) {
      std::size_t n = bytes.size();
      if (sinceBackslash < kEscapeTail && n > kResumeBytes) {
        n = kResumeBytes - cutCharacter(bytes.substr(0, kResumeBytes));
      }
      json::error_code ec;
      // With more to come the parser takes every byte it can; fewer means
      // bytes after the end of the value.
      const std::size_t used = parser.write_some(true, bytes.data(), n, ec);
      failed = ec || used < n;
      const std::size_t backslash = bytes.substr(0, n).rfind('\\');
      sinceBackslash =
          backslash != std::string_view::npos ? n - 1 - backslash : std::min(kEscapeTail, sinceBackslash + n);
      bytes.remove_prefix(n);
    }
  }

  // Boost.JSON 1.81's parser goes wrong when a piece it is given ends inside
  // a character or an escape (\u00e9, a surrogate pair) and the next piece
  // is longer than about 4 KiB: resuming, it completes the character into a
  // 4 KiB buffer of its own and then fills that buffer from the new piece
  // with no room left for the bytes it already holds, overrunning it by up
  // to three, and the handler gets a string of the wrong length. So it is
  // given whole characters only (the first 1-3 bytes of a cut one wait in
  // `cut` for the rest), and while a backslash is among the last bytes it
  // was given, so that an escape may be cut, pieces short enough to resume
  // with.
  static constexpr std::size_t kResumeBytes = 4000;  // below the buffer, 4096, less 3
  static constexpr std::size_t kEscapeTail = 11;     // a surrogate pair's escapes but the last digit

  std::string& out;
  const std::size_t start;  // what `out` held before
  json::basic_parser<Writer> parser;
  JsonExponentCap exponents;
  bool failed = false;
  std::size_t sinceBackslash = kEscapeTail;  // bytes given after the last backslash, up to kEscapeTail
  char cut[4] = {};                          // the first bytes of a character the last piece cut
  std::size_t cutSize = 0;
};

CompactJsonWriter::CompactJsonWriter(std::string& out) : impl_(std::make_unique<Impl>(out)) {}
CompactJsonWriter::~CompactJsonWriter() = default;
CompactJsonWriter::CompactJsonWriter(CompactJsonWriter&&) noexcept = default;

bool CompactJsonWriter::write(std::string_view piece) {
  Impl& im = *impl_;
  if (im.cutSize > 0) {
    const std::size_t length = sequenceLength(static_cast<unsigned char>(im.cut[0]));
    const std::size_t more = std::min(length - im.cutSize, piece.size());
    std::memcpy(im.cut + im.cutSize, piece.data(), more);
    im.cutSize += more;
    piece.remove_prefix(more);
    if (im.cutSize < length) return !im.failed;
    im.feed(std::string_view(im.cut, im.cutSize));
    im.cutSize = 0;
  }
  const std::size_t cut = cutCharacter(piece);
  im.feed(piece.substr(0, piece.size() - cut));
  std::memcpy(im.cut, piece.data() + piece.size() - cut, cut);
  im.cutSize = cut;
  return !im.failed;
}

CompactJsonWriter::Outcome CompactJsonWriter::finish() {
  Impl& im = *impl_;
  // A text that ends inside a character is no JSON text.
  im.failed = im.failed || im.cutSize > 0;
  if (!im.failed) im.end();
  if (im.failed) {
    im.out.resize(im.start);
    return Outcome::notAnObject;
  }
  const bool holdable =
      !im.parser.handler().sawUnholdable() || allNumbersFinite(std::string_view(im.out).substr(im.start));
  return holdable ? Outcome::object : Outcome::objectJsonCannotHold;
}

std::size_t CompactJsonWriter::members() const noexcept { return impl_->parser.handler().members(); }

}  // namespace qf
