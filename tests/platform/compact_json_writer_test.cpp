#include "platform/compact_json_writer.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json.h"

namespace qf {
namespace {

using Outcome = CompactJsonWriter::Outcome;

struct Written {
  Outcome outcome;
  std::string text;
  std::size_t members;
};

// The text fed in pieces of `piece` bytes (0: whole), after what `out` held.
Written write(std::string_view text, std::size_t piece, std::string out = "") {
  const std::size_t before = out.size();
  CompactJsonWriter writer(out);
  if (piece == 0) piece = text.size() + 1;
  for (std::size_t at = 0; at < text.size(); at += piece) {
    if (!writer.write(text.substr(at, piece))) break;
  }
  const Outcome outcome = writer.finish();
  return {outcome, out.substr(before), writer.members()};
}

// What the road through a tree gives: writeJson of what readJson makes.
std::optional<std::string> throughATree(std::string_view text) {
  const std::optional<Value> v = readJson(text);
  if (!v || v->kind() != Value::Kind::dictionary) return std::nullopt;
  return writeJson(*v);
}

// Every text below, fed whole, a byte at a time and in odd pieces, must give
// exactly the bytes of the road through a tree.
TEST(CompactJsonWriterTest, WritesWhatTheRoadThroughATreeWrites) {
  struct Case {
    const char* text;
    const char* written;  // what both roads give
  };
  const Case cases[] = {
      {"{}", "{}"},
      {" \t\r\n{ \"a\" : 1 , \"b\" : [ ] , \"c\" : { } }\n ", R"({"a":1,"b":[],"c":{}})"},
      {R"({"a":[1,[2,[3,{"b":[true,false,null]}]]],"":""})", R"({"a":[1,[2,[3,{"b":[true,false,null]}]]],"":""})"},
      // Escapes: the short forms where there are any, \u00xx for other
      // control characters, a solidus and DEL unescaped, \uXXXX decoded.
      {R"({"s":"\"\\\/\b\f\n\r\t\u0001\u001f\u007f\u0041\u00e9\ud83d\ude00"})",
       "{\"s\":\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f"
       "A\xc3\xa9\xf0\x9f\x98\x80\"}"},
      {"{\"k\\n\\u0000\":\"caf\xc3\xa9\"}", "{\"k\\n\\u0000\":\"caf\xc3\xa9\"}"},
      // Numbers: integers as they are, the rest converted exactly and written
      // in the serializer's shortest form.
      {R"({"n":[0,-0,42,-9223372036854775808,18446744073709551615,18446744073709551616]})",
       R"({"n":[0,0,42,-9223372036854775808,18446744073709551615,1.8446744073709552E19]})"},
      {R"({"d":[1.0,1e2,1E-2,0.1,-1.5e3,1.1705040990577347,5e-324,1e-400,0e400,2.2250738585072014e-308]})",
       R"({"d":[1E0,1E2,1E-2,1E-1,-1.5E3,1.1705040990577347E0,5E-324,0E0,0E0,2.2250738585072014E-308]})"},
      // A key that comes again: its last value, in its first place.
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"a":1,"b":2,"a":{"c":3},"d":4})", R"({"a":{"c":3},"b":2,"d":4})"},
      {R"({"a":"long long long","b":2,"a":0})", R"({"a":0,"b":2})"},
      {R"({"a":1,"\u0061":[2],"a":3,"b":4,"a":5})", R"({"a":5,"b":4})"},
      {R"({"x":{"a":1,"a":2},"x":{"b":1,"b":{"c":1,"c":2}},"y":[{"z":1,"z":2}]})",
       R"({"x":{"b":{"c":2}},"y":[{"z":2}]})"},
      {R"({"a\"b":1,"a\\b":2,"a\"b":3})", R"({"a\"b":3,"a\\b":2})"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(throughATree(c.text), c.written) << c.text;
    for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
      const Written w = write(c.text, piece);
      EXPECT_EQ(w.outcome, Outcome::object) << c.text << " in pieces of " << piece;
      EXPECT_EQ(w.text, c.written) << c.text << " in pieces of " << piece;
    }
  }
}

// Objects with many keys find a key that comes again through an index rather
// than one by one: the same answer, wherever the second one falls.
TEST(CompactJsonWriterTest, AKeyThatComesAgainAmongManyKeys) {
  for (const int keys : {8, 9, 20, 1000}) {
    for (const int again : {0, 7, keys / 2, keys - 1}) {
      std::string text = "{";
      for (int i = 0; i < keys; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
      text += "\"k" + std::to_string(again) + "\":\"again\",\"nested\":{\"k0\":1,\"k0\":2}}";
      const Written w = write(text, 0);
      ASSERT_EQ(w.outcome, Outcome::object) << keys << " keys, again " << again;
      EXPECT_EQ(w.text, throughATree(text)) << keys << " keys, again " << again;
      EXPECT_EQ(w.members, static_cast<std::size_t>(keys) + 1);
    }
  }
}

TEST(CompactJsonWriterTest, RefusesWhatTheReaderRefusesAndLeavesTheOutputAsItWas) {
  const std::string ok = "{\"a\":" + std::string(kMaxJsonDepth - 1, '[') + std::string(kMaxJsonDepth - 1, ']') + "}";
  const std::string deep = "{\"a\":" + std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']') + "}";
  ASSERT_EQ(write(ok, 0).outcome, Outcome::object);
  const std::string cases[] = {
      "",
      "   ",
      "[]",
      "[{}]",
      "\"text\"",
      "42",
      "true",
      "null",
      "{",
      "{\"a\":1,}",
      "{'a':1}",
      "{\"a\":1} x",
      "{\"a\":1}{}",
      "{\"a\":\"\xff\"}",
      "{\"\xc3\":1}",
      "{\"a\":\"\xed\xa0\x80\"}",
      R"({"a":"\ud800"})",
      R"({"a":"\udc00"})",
      R"({"a":"\ud800\u0041"})",
      "{\"a\":NaN}",
      "// c\n{}",
      deep,
  };
  for (const std::string& text : cases) {
    ASSERT_FALSE(throughATree(text)) << text;
    for (const std::size_t piece : {std::size_t{0}, std::size_t{1}}) {
      const Written w = write(text, piece, "kept");
      EXPECT_EQ(w.outcome, Outcome::notAnObject) << text;
      EXPECT_EQ(w.text, "") << text;
    }
  }
}

// A reader cuts the text anywhere, so a piece may end inside a character of
// two, three or four bytes: text of each width, long runs of one character
// (the parser's own buffer is 4 KiB, a read 64 KiB) with and without escapes
// before and among them, cut into two at every offset around several points,
// and in pieces of sizes around those of the reads, gives what it gives whole.
TEST(CompactJsonWriterTest, TextCutInsideACharacterAnywhereIsWrittenWhole) {
  struct Width {
    const char* name;
    const char* character;
  };
  const Width widths[] = {{"2 bytes", "\xc3\xa9"}, {"3 bytes", "\xe6\x97\xa5"}, {"4 bytes", "\xf0\x9f\x98\x80"}};
  struct Shape {
    const char* name;
    const char* before;  // written before the run
    const char* among;   // written after every 1000 characters of it
  };
  const Shape shapes[] = {{"no escape", "", ""}, {"an escape first", "\\n", ""}, {"escapes among", "", "\\u00e9\\t"}};
  for (const Width& width : widths) {
    for (const Shape& shape : shapes) {
      std::string text = std::string("{\"id\":\"cut\",\"s\":\"") + shape.before;
      for (int i = 0; text.size() < 70000; ++i) {
        text += width.character;
        if (i % 1000 == 999) text += shape.among;
      }
      text += "x\",\"k" + std::string(width.character) + "\":[\"" + width.character + "\"]}";
      const std::optional<std::string> whole = throughATree(text);
      ASSERT_TRUE(whole) << width.name << ", " << shape.name;
      const std::string context = std::string(width.name) + ", " + shape.name;
      for (const std::size_t point : {std::size_t{20}, std::size_t{4096}, std::size_t{65536}}) {
        for (std::size_t at = point - 4; at <= point + 4; ++at) {
          std::string out;
          CompactJsonWriter writer(out);
          writer.write(std::string_view(text).substr(0, at));
          writer.write(std::string_view(text).substr(at));
          ASSERT_EQ(writer.finish(), Outcome::object) << context << ", cut at " << at;
          ASSERT_EQ(out, *whole) << context << ", cut at " << at;
        }
      }
      for (const std::size_t piece : {std::size_t{4095}, std::size_t{4097}, std::size_t{65535}, std::size_t{65536}}) {
        const Written w = write(text, piece);
        ASSERT_EQ(w.outcome, Outcome::object) << context << " in pieces of " << piece;
        ASSERT_EQ(w.text, *whole) << context << " in pieces of " << piece;
      }
    }
  }
}

// A piece may end inside an escape as well: after each kind of escape (one
// that stands for one byte, for two, three or four, a surrogate pair), a run
// of text longer than the parser's own 4 KiB buffer (one character, or text
// with escapes all through it), in a value and in a key, cut into three at
// every pair of offsets in and around the escape (tiny pieces inside it
// included), gives what it gives whole.
TEST(CompactJsonWriterTest, TextCutInsideAnEscapeAnywhereIsWrittenWhole) {
  const char* const escapes[] = {"\\n", "\\\"", "\\u0000", "\\u00e9", "\\u2019", "\\ud83d\\ude00"};
  const char* const runs[] = {"x", "\xc3\xa9", "\xe6\x97\xa5", "\xf0\x9f\x98\x80", "abcdefghij\\u2019"};
  for (const char* escape : escapes) {
    for (const char* character : runs) {
      std::string run;
      while (run.size() < 9000) run += character;
      for (const bool inKey : {false, true}) {
        const std::string head = inKey ? "{\"id\":1,\"" : "{\"id\":1,\"s\":\"";
        const std::string text = head + escape + run + (inKey ? "\":2}" : "\"}");
        const std::optional<std::string> whole = throughATree(text);
        ASSERT_TRUE(whole) << text.substr(0, 40);
        const std::size_t from = head.size() - 1;
        const std::size_t to = head.size() + std::strlen(escape) + 1;
        for (std::size_t first = from; first <= to; ++first) {
          for (std::size_t second = first; second <= to; ++second) {
            std::string out;
            CompactJsonWriter writer(out);
            writer.write(std::string_view(text).substr(0, first));
            writer.write(std::string_view(text).substr(first, second - first));
            writer.write(std::string_view(text).substr(second));
            const std::string context = std::string(escape) + " before a run of " + character +
                                        (inKey ? " in a key" : " in a value") + ", cut at " + std::to_string(first) +
                                        " and " + std::to_string(second);
            ASSERT_EQ(writer.finish(), Outcome::object) << context;
            ASSERT_TRUE(out == *whole) << context << ": " << out.size() << " bytes written, " << whole->size()
                                       << " whole";
          }
        }
      }
    }
  }
}

// A character that the text ends inside, or that a piece of nothing but its
// middle carries on, is judged as the text whole is.
TEST(CompactJsonWriterTest, ACharacterCutAtTheEndOrOverTinyPiecesIsJudgedWhole) {
  const std::string good = "{\"s\":\"\xf0\x9f\x98\x80\"}";
  for (std::size_t first = 0; first <= good.size(); ++first) {
    for (std::size_t second = first; second <= good.size(); ++second) {
      std::string out;
      CompactJsonWriter writer(out);
      writer.write(std::string_view(good).substr(0, first));
      writer.write(std::string_view(good).substr(first, second - first));
      writer.write(std::string_view(good).substr(second));
      EXPECT_EQ(writer.finish(), Outcome::object) << "cut at " << first << " and " << second;
      EXPECT_EQ(out, good);
    }
  }
  const std::string bad[] = {"{\"s\":\"\xf0\x9f\x98", "{\"s\":\"\xf0\x9f\x98\"}", "{\"s\":\"\xc3\x41\"}", "{}\xc3",
                             "{\"s\":\"\xf8\x80\x80\x80\x80\"}"};
  for (const std::string& text : bad) {
    for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
      EXPECT_EQ(write(text, piece, "kept").outcome, Outcome::notAnObject) << text << " in pieces of " << piece;
    }
  }
}

// 1e400 reads as an infinity, which JSON cannot carry, unless a key that
// comes again replaces it, as in a tree.
TEST(CompactJsonWriterTest, ANumberBeyondADoubleIsKeptAsItStandsUnlessReplaced) {
  const std::string text = R"({"a":[1e400,2],"b":-1E+999})";
  const Written kept = write(text, 3);
  EXPECT_EQ(kept.outcome, Outcome::objectJsonCannotHold);
  EXPECT_EQ(kept.text, R"({"a":[1e400,2],"b":-1E+999})");
  // Read back, the text gives what the original does.
  EXPECT_EQ(readJson(kept.text), readJson(text));

  const std::pair<const char*, const char*> replaced[] = {
      {R"({"a":1e400,"a":1})", R"({"a":1})"},
      {R"({"x":{"n":[1,-1e999]},"y":0,"x":{"n":2}})", R"({"x":{"n":2},"y":0})"},
      {R"({"k0":1e400,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k0":0})",
       R"({"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8})"},
  };
  for (const auto& [text, written] : replaced) {
    ASSERT_EQ(throughATree(text), written) << text;
    const Written w = write(text, 1);
    EXPECT_EQ(w.outcome, Outcome::object) << text;
    EXPECT_EQ(w.text, written) << text;
  }
  EXPECT_EQ(write(R"({"a":1,"a":1e400})", 0).outcome, Outcome::objectJsonCannotHold);
}

// Standard JSON sets no limit on an exponent's digits. A number reads as the
// value it stands for however long its exponent: 0 or a value too small for a
// double reads as 0, one too large is a number JSON cannot carry (as 1e400),
// and text that only looks like such a number, in a string or a key, stays
// as it is. The same whole, and cut anywhere: inside the exponent, its sign,
// its leading zeros.
TEST(CompactJsonWriterTest, AnExponentOfAnyLengthReadsAsTheValueItStandsFor) {
  struct Case {
    std::string text;
    Outcome outcome;
    std::string written;  // for an object
  };
  const Case cases[] = {
      {R"({"ok":true,"n":0e2147483648})", Outcome::object, R"({"ok":true,"n":0E0})"},
      {R"({"n":[1e-2147483649,-25E-99999999999999999999,0.0e+2147483647]})", Outcome::object,
       R"({"n":[0E0,-0E0,0E0]})"},
      {R"({"n":[5e00000000000000000001,1.5E-0000000000000000000003,3e-999999999]})", Outcome::object,
       R"({"n":[5E1,1.5E-3,0E0]})"},
      {R"({"n":1e2147483648})", Outcome::objectJsonCannotHold, R"({"n":1e999999999})"},
      {R"({"n":[-7.25E+00012345678901234567890,2e999999999]})", Outcome::objectJsonCannotHold,
       R"({"n":[-7.25E+000999999999,2e999999999]})"},
      {R"({"1e99999999999":"2E-99999999999","e12345678901":"\"1e12345678901\\1e12345678901"})", Outcome::object,
       R"({"1e99999999999":"2E-99999999999","e12345678901":"\"1e12345678901\\1e12345678901"})"},
      {R"({"n":1e})", Outcome::notAnObject, ""},
      {R"({"n":1e12345678901)", Outcome::notAnObject, ""},
      {R"({"n":1e12345678901x})", Outcome::notAnObject, ""},
      {R"({"n":e12345678901})", Outcome::notAnObject, ""},
      {R"({"n":1.e12345678901})", Outcome::notAnObject, ""},
      {R"({"n":1e+-12345678901})", Outcome::notAnObject, ""},
  };
  for (const Case& c : cases) {
    if (c.outcome == Outcome::object) {
      EXPECT_EQ(throughATree(c.text), c.written) << c.text;
    }
    for (std::size_t at = 0; at <= c.text.size(); ++at) {
      for (std::size_t second = at; second <= c.text.size(); second += 5) {
        std::string out = "kept";
        CompactJsonWriter writer(out);
        writer.write(std::string_view(c.text).substr(0, at));
        writer.write(std::string_view(c.text).substr(at, second - at));
        writer.write(std::string_view(c.text).substr(second));
        ASSERT_EQ(writer.finish(), c.outcome) << c.text << " cut at " << at << " and " << second;
        ASSERT_EQ(out, "kept" + c.written) << c.text << " cut at " << at << " and " << second;
      }
    }
  }
}

}  // namespace
}  // namespace qf
