#include "relay/reply_line.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/value_print.h"

namespace qf {
namespace {

using qf::testing::jsonValue;
using Kind = ReplyStep::Kind;

// Shows control characters and high bytes in failure messages.
std::string shown(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c < 0x20 || c >= 0x7f)
      out += "\\x" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
    else out += static_cast<char>(c);
  }
  return out;
}

// A connection buffer of its own, counting appends.
class StringBuffer final : public ReplyBuffer {
 public:
  explicit StringBuffer(std::size_t maxBytes = kMaxReplyBuffer) : plain_(maxBytes) {}
  ScanView append(std::string_view data) override {
    ++appends;
    return plain_.append(data);
  }
  std::optional<std::string> apply(const ScanResult& result) override { return plain_.apply(result); }
  std::string bytes() const { return std::string(plain_.buffer.bytes()); }

  int appends = 0;

 private:
  PlainReplyBuffer plain_;
};

TEST(SplitReplyLineTest, FindsTheFirstBareLineFeedInValidUtf8) {
  struct Case {
    std::string buffer;
    std::optional<std::pair<std::string, std::string>> split;  // line, rest
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"{\"a\":1}", std::nullopt},
      {"\n", {{"", ""}}},
      {"{}\n", {{"{}", ""}}},
      {"{}\nrest", {{"{}", "rest"}}},
      {"a\nb\n", {{"a", "b\n"}}},
      {"\n\n", {{"", "\n"}}},
      // CR LF is part of a line, never its end.
      {"a\r\n", std::nullopt},
      {"\r\n", std::nullopt},
      {"a\r\nb\n", {{"a\r\nb", ""}}},
      {"\r\n\n", {{"\r\n", ""}}},
      {"a\r\r\n", std::nullopt},
      {"a\n\r\n", {{"a", "\r\n"}}},
      {"a\rb\n", {{"a\rb", ""}}},
      // A line is only looked for while the whole buffer is valid UTF-8.
      {"\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e\nx", {{"\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e", "x"}}},
      {"{}\n\xc3", std::nullopt},  // cut off at the end
      {"{}\n\xe2\x82", std::nullopt},
      {"{}\n\xff", std::nullopt},  // never valid
      {"\xff\n{}\n", std::nullopt},
      {"\xc3\n", std::nullopt},              // a lead byte followed by LF
      {"\xc0\xaf\n", std::nullopt},          // overlong
      {"\xed\xa0\x80\n", std::nullopt},      // surrogate
      {"\xf4\x90\x80\x80\n", std::nullopt},  // above U+10FFFF
      {std::string("a\0b\n", 4), {{std::string("a\0b", 3), ""}}},
  };
  for (const Case& c : cases) {
    const auto split = splitReplyLine(c.buffer);
    ASSERT_EQ(split.has_value(), c.split.has_value()) << shown(c.buffer);
    if (!split) continue;
    EXPECT_EQ(split->line, c.split->first) << shown(c.buffer);
    EXPECT_EQ(split->rest, c.split->second) << shown(c.buffer);
  }
}

TEST(ParseReplyLineTest, AcceptsOnlyAJsonObject) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"{}", "{}"},
      {"{\"ok\":true,\"n\":[1,2,{\"x\":null}]}", "{\"ok\":true,\"n\":[1,2,{\"x\":null}]}"},
      {" \t{\"a\":1} ", "{\"a\":1}"},
      {"{\"a\":1}\r\n", "{\"a\":1}"},  // CR LF inside a line is white space to JSON
      {"{\"s\":\"\xc3\xa9\"}", "{\"s\":\"\xc3\xa9\"}"},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"[1,2]", std::nullopt},
      {"\"text\"", std::nullopt},
      {"42", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"{", std::nullopt},
      {"{\"a\":1}{}", std::nullopt},
      {"{\"a\":1} x", std::nullopt},
      {"{'a':1}", std::nullopt},
      {"{\"a\":1,}", std::nullopt},
  };
  for (const auto& [line, expected] : cases) {
    const auto reply = parseReplyLine(line);
    ASSERT_EQ(reply.has_value(), expected.has_value()) << shown(line);
    if (reply) {
      EXPECT_EQ(*reply, jsonValue(*expected)) << shown(line);
      // Carried as the compact text the host frames as it is.
      ASSERT_TRUE(reply->jsonText()) << shown(line);
      EXPECT_EQ(reply->jsonText()->text, *expected) << shown(line);
    }
  }
}

// Feeds `stream` in pieces of `size` bytes (0: whole) until a step gives an
// outcome. Returns the step, and what the buffer holds plus what was not fed.
struct Fed {
  ReplyStep step;
  std::string left;
};
Fed feed(const std::string& stream, std::size_t size, bool endAfterLast = false) {
  StringBuffer buffer;
  std::size_t at = 0;
  ReplyStep step;
  while (at < stream.size()) {
    const std::size_t n = size == 0 ? stream.size() : std::min(size, stream.size() - at);
    at += n;
    step =
        takeReplyStep(buffer, std::string_view(stream).substr(at - n, n), endAfterLast && at == stream.size(), false);
    if (step.kind != Kind::readMore) break;
  }
  return {std::move(step), buffer.bytes() + stream.substr(at)};
}

TEST(TakeReplyStepTest, SameOutcomeWholeByteByByteAndInOddChunks) {
  struct Case {
    std::string stream;
    std::optional<std::string> reply;  // nothing: reading goes on
    std::string left;
  };
  const Case cases[] = {
      {"{\"a\":1}\n", "{\"a\":1}", ""},
      {"{\"a\":1}\n{\"b\":2}\ntail", "{\"a\":1}", "{\"b\":2}\ntail"},
      {"  {\"a\" : [1, 2.5, \"x\\ny\"]}  \n", "{\"a\":[1,2.5,\"x\\ny\"]}", ""},
      {"{\"s\":\"\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e\"}\nafter", "{\"s\":\"\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e\"}",
       "after"},
      {"{\"a\":1}\r\n\n", "{\"a\":1}", ""},  // the line runs to the bare LF
      {"{\"a\":1}", std::nullopt, "{\"a\":1}"},
      {"{\"a\":1}\r\n", std::nullopt, "{\"a\":1}\r\n"},
      {"{\"a\":1}\r\n{\"b\":2}\n", std::nullopt, ""},  // one line, not JSON: consumed
  };
  for (const Case& c : cases) {
    for (std::size_t size : {0, 1, 2, 3, 7}) {
      const Fed fed = feed(c.stream, size);
      const std::string where = shown(c.stream) + " in pieces of " + std::to_string(size);
      if (c.reply) {
        ASSERT_EQ(fed.step.kind, Kind::reply) << where;
        EXPECT_EQ(fed.step.reply, jsonValue(*c.reply)) << where;
      } else {
        EXPECT_EQ(fed.step.kind, Kind::readMore) << where;
      }
      EXPECT_EQ(shown(fed.left), shown(c.left)) << where;
    }
  }
}

TEST(TakeReplyStepTest, ThrownAwayLineLeavesTheRestUnexaminedUntilMoreData) {
  for (const std::string junk : {"", "[1,2]", "\"text\"", "7", "not json", "{\"a\":"}) {
    StringBuffer buffer;
    ReplyStep step = takeReplyStep(buffer, junk + "\n{\"good\":1}\n", false, false);
    EXPECT_EQ(step.kind, Kind::readMore) << junk;
    EXPECT_EQ(buffer.bytes(), "{\"good\":1}\n") << junk;

    step = takeReplyStep(buffer, "{\"later\":2}\n", false, false);
    ASSERT_EQ(step.kind, Kind::reply) << junk;
    EXPECT_EQ(step.reply, jsonValue("{\"good\":1}")) << junk;
    EXPECT_EQ(buffer.bytes(), "{\"later\":2}\n") << junk;

    // With the end of the stream in the same chunk, the good line is never read.
    StringBuffer ended;
    step = takeReplyStep(ended, junk + "\n{\"good\":1}\n", true, false);
    EXPECT_EQ(step.kind, Kind::closed) << junk;
    EXPECT_EQ(ended.bytes(), "{\"good\":1}\n") << junk;
  }
}

TEST(TakeReplyStepTest, DataGoesBeforeTheEndOfTheStreamAndErrors) {
  struct Case {
    std::string data;
    bool isComplete;
    bool error;
    Kind kind;
  };
  const Case cases[] = {
      {"{\"a\":1}\n", true, false, Kind::reply}, {"{\"a\":1}\n", false, true, Kind::reply},
      {"{\"a\":1}\n", true, true, Kind::reply},  {"", true, false, Kind::closed},
      {"", false, true, Kind::closed},           {"{\"a\":", true, false, Kind::closed},
      {"[1]\n", true, false, Kind::closed},      {"{\"a\":1}\r\n", false, true, Kind::closed},
      {"", false, false, Kind::readMore},
  };
  for (const Case& c : cases) {
    StringBuffer buffer;
    const ReplyStep step = takeReplyStep(buffer, c.data, c.isComplete, c.error);
    EXPECT_EQ(step.kind, c.kind) << shown(c.data) << " end " << c.isComplete << " error " << c.error;
    if (step.kind == Kind::reply) {
      EXPECT_EQ(step.reply, jsonValue("{\"a\":1}"));
    }
  }
}

TEST(TakeReplyStepTest, LeftoverLineWaitsForNewData) {
  // What an earlier exchange left behind is only looked at when data comes.
  StringBuffer buffer;
  ReplyStep step = takeReplyStep(buffer, "{\"first\":0}\n{\"earlier\":1}\n", false, false);
  ASSERT_EQ(step.kind, Kind::reply);
  EXPECT_EQ(buffer.bytes(), "{\"earlier\":1}\n");
  buffer.appends = 0;
  step = takeReplyStep(buffer, "", false, false);
  EXPECT_EQ(step.kind, Kind::readMore);
  EXPECT_EQ(buffer.appends, 0);
  EXPECT_EQ(buffer.bytes(), "{\"earlier\":1}\n");

  step = takeReplyStep(buffer, "{\"new\"", false, false);
  ASSERT_EQ(step.kind, Kind::reply);
  EXPECT_EQ(step.reply, jsonValue("{\"earlier\":1}"));
  EXPECT_EQ(buffer.bytes(), "{\"new\"");

  // An empty rest leaves an empty entry behind.
  step = takeReplyStep(buffer, ":2}\n", false, false);
  ASSERT_EQ(step.kind, Kind::reply);
  EXPECT_EQ(step.reply, jsonValue("{\"new\":2}"));
  EXPECT_EQ(buffer.bytes(), "");
}

TEST(TakeReplyStepTest, ALongLineLeavesWithoutACopyAndTheRestStays) {
  // Behind a short line, a line of 5 MiB, then the start of the next one.
  const std::string longLine = R"({"s":")" + std::string(5u << 20, 'x') + R"("})";
  const std::string stream = "{\"a\":1}\n" + longLine + "\n{\"b\":2}\n{\"c\"";
  StringBuffer buffer;
  std::vector<Value> replies;
  for (std::size_t at = 0; at < stream.size(); at += 65536) {
    ReplyStep step = takeReplyStep(buffer, std::string_view(stream).substr(at, 65536), false, false);
    if (step.kind == Kind::reply) replies.push_back(std::move(step.reply));
  }
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], jsonValue("{\"a\":1}"));
  EXPECT_EQ(replies[1].jsonText()->text, longLine);
  EXPECT_EQ(buffer.bytes(), "{\"b\":2}\n{\"c\"");
  const ReplyStep next = takeReplyStep(buffer, ":3}\n", false, false);
  ASSERT_EQ(next.kind, Kind::reply);
  EXPECT_EQ(next.reply, jsonValue("{\"b\":2}"));
  EXPECT_EQ(buffer.bytes(), "{\"c\":3}\n");
}

TEST(TakeReplyStepTest, InvalidUtf8BlocksLinesForGood) {
  StringBuffer buffer;
  EXPECT_EQ(takeReplyStep(buffer, "\xff", false, false).kind, Kind::readMore);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(takeReplyStep(buffer, "{\"a\":1}\n", false, false).kind, Kind::readMore);
  EXPECT_EQ(buffer.bytes(), "\xff{\"a\":1}\n{\"a\":1}\n{\"a\":1}\n");
  EXPECT_EQ(takeReplyStep(buffer, "{\"a\":1}\n", true, false).kind, Kind::closed);
}

TEST(TakeReplyStepTest, CutMultiByteSequenceWaitsForItsLastByte) {
  StringBuffer buffer;
  // LF arrives while the buffer still ends inside the euro sign.
  EXPECT_EQ(takeReplyStep(buffer, "{\"s\":\"\xe2\x82", false, false).kind, Kind::readMore);
  EXPECT_EQ(takeReplyStep(buffer, "\xac", false, false).kind, Kind::readMore);
  ReplyStep step = takeReplyStep(buffer, "\"}\n{\"t\":\"\xc3", false, false);
  EXPECT_EQ(step.kind, Kind::readMore);
  EXPECT_EQ(buffer.bytes(), "{\"s\":\"\xe2\x82\xac\"}\n{\"t\":\"\xc3");
  step = takeReplyStep(buffer, "\xa9", false, false);
  ASSERT_EQ(step.kind, Kind::reply);
  EXPECT_EQ(step.reply, jsonValue("{\"s\":\"\xe2\x82\xac\"}"));
  EXPECT_EQ(buffer.bytes(), "{\"t\":\"\xc3\xa9");
}

TEST(TakeReplyStepTest, APeerThatNeverEndsALineMeetsTheBound) {
  StringBuffer buffer(64);
  EXPECT_EQ(takeReplyStep(buffer, std::string(40, 'x'), false, false).kind, Kind::readMore);
  EXPECT_EQ(takeReplyStep(buffer, std::string(24, 'x'), false, false).kind, Kind::readMore);  // exactly full
  EXPECT_EQ(takeReplyStep(buffer, "x", false, false).kind, Kind::closed);
  EXPECT_EQ(buffer.bytes(), "");  // the bytes are let go at once
  // The bound counts the line end too.
  StringBuffer fits(8);
  EXPECT_EQ(takeReplyStep(fits, "{\"a\":1}", false, false).kind, Kind::readMore);
  EXPECT_EQ(takeReplyStep(fits, "\n", false, false).kind, Kind::reply);  // eight bytes: fits
  StringBuffer over(8);
  EXPECT_EQ(takeReplyStep(over, "{\"ab\":1}", false, false).kind, Kind::readMore);
  EXPECT_EQ(takeReplyStep(over, "\n", false, false).kind, Kind::closed);  // nine bytes: over
}

// Counts the bytes each completion examines, from the view it is lent and
// the result it applies: the bytes checked for UTF-8 (from the view's
// `valid` to its end) and those searched for a line end (from its `searched`
// to where the search stopped).
class ExaminedCount final : public ReplyBuffer {
 public:
  ScanView append(std::string_view data) override {
    view_ = plain_.append(data);
    return view_;
  }
  std::optional<std::string> apply(const ScanResult& result) override {
    if (view_.storage && !view_.invalid) {
      examined += view_.storage->size() - view_.valid;
      if (!view_.lineEndKnown && result.kind != ScanResult::Kind::invalid) {
        examined += result.searched - view_.searched;
      }
    }
    return plain_.apply(result);
  }

  std::size_t examined = 0;

 private:
  PlainReplyBuffer plain_;
  ScanView view_;
};

TEST(TakeReplyStepTest, EachByteIsExaminedABoundedNumberOfTimesHoweverItArrives) {
  // A chunking a hostile server may choose, and the reply that comes of it at
  // the last chunk. Checking starts again at most three bytes before a chunk
  // and a search goes on from where it stopped, so the bytes examined stay
  // within twice those received and three per completion.
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    std::string reply;
  };
  const std::string a4k(4096, 'a');
  std::vector<Case> cases;
  {
    Case c{"a long line, a byte at a time", {}, "{\"s\":\"" + std::string(5000, 'a') + "\xe2\x82\xac\"}"};
    for (char ch : c.reply + "\n") c.chunks.emplace_back(1, ch);
    cases.push_back(std::move(c));
  }
  {
    // The line end comes first; every chunk after it ends inside a euro sign.
    Case c{"a line end held back by chunks ending inside a sequence", {"{\"a\":1}\n\xe2"}, "{\"a\":1}"};
    for (int i = 0; i < 200; ++i) c.chunks.push_back("\x82\xac" + a4k + "\xe2");
    c.chunks.push_back("\x82\xac");
    cases.push_back(std::move(c));
  }
  {
    Case c{
        "a line end held back by four-byte sequences cut before each of their bytes", {"{\"a\":1}\n\xf0"}, "{\"a\":1}"};
    for (int i = 0; i < 500; ++i) {
      for (const char* piece : {"\x9d", "\x84", "\x9e\xf0"}) c.chunks.emplace_back(piece);
    }
    for (const char* piece : {"\x9d", "\x84", "\x9e"}) c.chunks.emplace_back(piece);
    cases.push_back(std::move(c));
  }
  {
    // At most one line per completion: the rest is searched on, not again.
    Case c{"many lines in one chunk, then a byte per completion", {""}, "{\"a\":1}"};
    for (int i = 0; i < 2000; ++i) c.chunks[0] += "[" + std::to_string(i) + "]\r\n\n";
    c.chunks[0] += "{\"a\":1}\ntail";
    for (int i = 0; i < 2000; ++i) c.chunks.emplace_back(" ");
    cases.push_back(std::move(c));
  }
  for (const Case& c : cases) {
    ExaminedCount buffer;
    std::size_t received = 0;
    ReplyStep step;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      received += c.chunks[i].size();
      step = takeReplyStep(buffer, c.chunks[i], false, false);
      if (i + 1 < c.chunks.size()) {
        ASSERT_EQ(step.kind, Kind::readMore) << c.what << ", chunk " << i;
      }
    }
    ASSERT_EQ(step.kind, Kind::reply) << c.what;
    EXPECT_EQ(step.reply, jsonValue(c.reply)) << c.what;
    EXPECT_LE(buffer.examined, 2 * received + 3 * c.chunks.size()) << c.what << ": " << received << " bytes received";
  }
}

TEST(TakeReplyStepTest, AKnownLineEndWaitsOnlyForBytesThatCanStillBecomeUtf8) {
  // The line end is found while the euro sign is cut off; what completes the
  // sign decides whether the line is ever taken.
  StringBuffer completed;
  EXPECT_EQ(takeReplyStep(completed, "{\"a\":1}\n\xe2", false, false).kind, Kind::readMore);
  EXPECT_EQ(takeReplyStep(completed, "\x82", false, false).kind, Kind::readMore);
  ReplyStep step = takeReplyStep(completed, "\xac{\"b\":2}\n", false, false);
  ASSERT_EQ(step.kind, Kind::reply);
  EXPECT_EQ(step.reply, jsonValue("{\"a\":1}"));
  EXPECT_EQ(completed.bytes(), "\xe2\x82\xac{\"b\":2}\n");

  StringBuffer spoiled;
  EXPECT_EQ(takeReplyStep(spoiled, "{\"a\":1}\n\xe2", false, false).kind, Kind::readMore);
  EXPECT_EQ(takeReplyStep(spoiled, "\x82(", false, false).kind, Kind::readMore);  // never a sequence now
  EXPECT_EQ(takeReplyStep(spoiled, "{\"b\":2}\n", false, false).kind, Kind::readMore);
  EXPECT_EQ(spoiled.bytes(), "{\"a\":1}\n\xe2\x82({\"b\":2}\n");
}

TEST(ConnectionBufferTest, AnAppendWhileAViewIsOutLeavesThatViewsBytesAlone) {
  // Completions of one connection come one at a time; should two ever
  // overlap, the later append copies, and the earlier result no longer fits.
  ConnectionBuffer buffer;
  const ScanView first = appendAndLend(buffer, "{\"a\":1}", kMaxReplyBuffer);
  const ScanView second = appendAndLend(buffer, "\n", kMaxReplyBuffer);
  EXPECT_EQ(*first.storage, "{\"a\":1}");
  EXPECT_EQ(applyScan(buffer, scanView(first)), std::nullopt);
  EXPECT_EQ(applyScan(buffer, scanView(second)), "{\"a\":1}");
  EXPECT_EQ(buffer.bytes(), "");

  // A dropped buffer takes no result of a view lent before.
  ConnectionBuffer dropped;
  const ScanView lent = appendAndLend(dropped, "{}\n", 8);
  EXPECT_TRUE(appendAndLend(dropped, "123456", 8).dropped);
  EXPECT_EQ(applyScan(dropped, scanView(lent)), std::nullopt);
  EXPECT_EQ(dropped.bytes(), "");
}

}  // namespace
}  // namespace qf
