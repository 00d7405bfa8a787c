#include "host/session/frame_reader.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/native_frame.h"

namespace qf {
namespace {

using testing::frame;
using testing::frameHeader;

// A source that hands out `bytes` at most `piece` bytes per read.
FrameReader::Source pieces(std::string bytes, std::size_t piece) {
  auto state = std::make_shared<std::pair<std::string, std::size_t>>(std::move(bytes), 0);
  return [state, piece](char* buffer, std::size_t size) -> ssize_t {
    auto& [data, at] = *state;
    const std::size_t n = std::min({piece, size, data.size() - at});
    std::memcpy(buffer, data.data() + at, n);
    at += n;
    return static_cast<ssize_t>(n);
  };
}

std::vector<IncomingFrame> readAll(FrameReader reader) {
  std::vector<IncomingFrame> out;
  while (auto f = reader.next()) out.push_back(std::move(*f));
  return out;
}

TEST(FrameReaderTest, ReadsFramesHoweverTheBytesArrive) {
  const std::string stream = frame(R"({"a":1})") + frame("") + frame(std::string(100000, 'x')) + frame("[]");
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, stream.size()}) {
    for (std::size_t chunk : {std::size_t{7}, std::size_t{64 * 1024}}) {
      const auto frames = readAll(FrameReader(pieces(stream, piece), chunk));
      ASSERT_EQ(frames.size(), 4u) << "piece " << piece << " chunk " << chunk;
      EXPECT_EQ(frames[0].payload, R"({"a":1})");
      EXPECT_EQ(frames[1].payload, "");
      EXPECT_EQ(frames[2].payload.size(), 100000u);
      EXPECT_EQ(frames[3].payload, "[]");
      for (const auto& f : frames) EXPECT_FALSE(f.oversized);
    }
  }
}

TEST(FrameReaderTest, TruncatedLastFrameIsDropped) {
  struct Case {
    const char* what;
    std::string tail;
  };
  const Case cases[] = {
      {"cut in the header", frameHeader(5).substr(0, 2)},
      {"cut in the payload", frameHeader(5) + "abc"},
      {"header only", frameHeader(1)},
  };
  for (const Case& c : cases) {
    const auto frames = readAll(FrameReader(pieces(frame("{}") + c.tail, 2)));
    ASSERT_EQ(frames.size(), 1u) << c.what;
    EXPECT_EQ(frames[0].payload, "{}") << c.what;
  }
}

TEST(FrameReaderTest, OversizedFrameIsDiscardedAndTheStreamStaysInStep) {
  const std::uint32_t length = kMaxIncomingFrame + 1;
  std::string stream = frame("{\"before\":1}") + frameHeader(length);
  stream.append(length, 'z');
  stream += frame("{\"after\":2}");
  const auto frames = readAll(FrameReader(pieces(std::move(stream), 1 << 20)));
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].payload, "{\"before\":1}");
  EXPECT_TRUE(frames[1].oversized);
  EXPECT_TRUE(frames[1].payload.empty());
  EXPECT_EQ(frames[2].payload, "{\"after\":2}");
}

TEST(FrameReaderTest, ALyingLengthCostsOnlyTheBytesThatCome) {
  // A frame claiming the largest allowed size, with ten bytes behind it.
  FrameReader reader(pieces(frameHeader(kMaxIncomingFrame) + "0123456789", 64));
  EXPECT_FALSE(reader.next());
}

TEST(FrameReaderTest, ReadErrorsEndTheInput) {
  int calls = 0;
  FrameReader reader([&calls](char* buffer, std::size_t) -> ssize_t {
    if (calls++ == 0) {
      std::memcpy(buffer, "\x02\0\0\0{}", 6);
      return 6;
    }
    errno = EIO;
    return -1;
  });
  ASSERT_TRUE(reader.next());
  EXPECT_FALSE(reader.next());
  EXPECT_FALSE(reader.next());
}

// The host's way: the payload handed over as it is read, never kept whole.
class RecordingSink final : public FrameSink {
 public:
  explicit RecordingSink(std::size_t wanted = SIZE_MAX) : wanted_(wanted) {}
  void begin(std::uint32_t length) override {
    lengths.push_back(length);
    payloads.emplace_back();
  }
  bool take(std::string_view piece) override {
    EXPECT_FALSE(piece.empty());
    EXPECT_LT(payloads.back().size(), wanted_) << "a piece after the sink wanted no more";
    payloads.back() += piece;
    return payloads.back().size() < wanted_;
  }
  std::vector<std::uint32_t> lengths;
  std::vector<std::string> payloads;

 private:
  std::size_t wanted_;
};

TEST(FrameReaderTest, HandsThePayloadOverAsItComesAndSkipsWhatIsNotWanted) {
  const std::string big(100000, 'x');
  const std::string stream = frame(R"({"a":1})") + frame("") + frame(big) + frame("[]");
  for (const std::size_t wanted : {SIZE_MAX, std::size_t{3}}) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{4096}, stream.size()}) {
      FrameReader reader(pieces(stream, piece), 7);
      RecordingSink sink(wanted);
      std::vector<FrameInfo> frames;
      while (const std::optional<FrameInfo> f = reader.next(sink)) frames.push_back(*f);
      ASSERT_EQ(frames.size(), 4u) << "piece " << piece;
      EXPECT_EQ(sink.lengths, (std::vector<std::uint32_t>{7, 0, 100000, 2}));
      const std::string all[] = {R"({"a":1})", "", big, "[]"};
      for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(frames[i].length, all[i].size());
        EXPECT_FALSE(frames[i].oversized);
        // With pieces of one byte, the sink hears exactly what it wanted.
        if (piece == 1) EXPECT_EQ(sink.payloads[i], all[i].substr(0, wanted)) << i;
        else EXPECT_EQ(all[i].rfind(sink.payloads[i], 0), 0u) << i;
      }
    }
  }
}

TEST(FrameReaderTest, AnOversizedFrameNeverReachesTheSink) {
  const std::uint32_t length = kMaxIncomingFrame + 1;
  std::string stream = frameHeader(length);
  stream.append(length, 'z');
  stream += frame("{}") + frameHeader(5) + "ab";  // the last one cut off
  FrameReader reader(pieces(std::move(stream), 1 << 20));
  RecordingSink sink;
  const std::optional<FrameInfo> oversized = reader.next(sink);
  ASSERT_TRUE(oversized);
  EXPECT_TRUE(oversized->oversized);
  EXPECT_EQ(oversized->length, length);
  EXPECT_TRUE(sink.lengths.empty());
  ASSERT_TRUE(reader.next(sink));
  EXPECT_FALSE(reader.next(sink));  // it began, and the end cut it off
  EXPECT_EQ(sink.payloads, (std::vector<std::string>{"{}", "ab"}));
}

}  // namespace
}  // namespace qf
