// The host's frame reader against a model of the frame stream, fed through a
// source that hands the bytes out in pieces of varying size, with EINTR
// between them, and ends the input by end of file or by an error; then the
// host's road over the same stream, each frame's payload written into its
// request line as its pieces are read (readMessage).
//
// Input:
//   byte 0   bits 0-3: the reader's chunk size (kChunks); bit 4: the input
//            ends with an error instead of end of file; bit 5: every third
//            read fails with EINTR first.
//   byte 1   bits 0-3: how many piece sizes follow (P); bit 4: each piece
//            size is two bytes (little-endian), so that a read may end
//            anywhere and the next one still be long.
//   P sizes  piece sizes, used in turn as the most a read hands out (0: as
//            much as asked). On streams above 16 KiB, one-byte pieces are not
//            used and the chunk is at least 3000 bytes; two-byte pieces are,
//            as at least 3000 bytes.
//   the rest the byte stream, where F1 1E c0 c1 c2 c3 v stands for a run of
//            v bytes, c0 + 256 c1 of them, except that with c2 c3 = 4C 40 it
//            is the frame limit - 32768 + c0 + 256 c1. So frames at, just
//            below and just above the limit really pass. Those take up to a
//            few seconds each, so they are kept with the regression inputs,
//            which every run replays, rather than in the corpus.
//
// Checks: the frames equal the model's (4-byte native-order length, then the
// payload; a frame longer than the limit comes out as one oversized frame with
// no payload and the stream stays in step; a frame cut off by the end is
// dropped), the end stays the end, and no single allocation made by the reader
// passes the frame limit by more than a little (kAllocationLimit; the runs
// also set -malloc_limit_mb to the same figure). On the host's road, the same
// frames, and for each payload up to kTreeLimit the request line of the road
// through a tree (readJson, then makeRequestLine), byte for byte, and none
// where that has none.
#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dump_bytes.h"
#include "extension/request_line.h"
#include "host/session/frame_reader.h"
#include "host/session/host_message.h"
#include "platform/json.h"

namespace {

using qf::FrameReader;
using qf::IncomingFrame;
using qf::kMaxIncomingFrame;

constexpr std::size_t kChunks[16] = {1, 2, 3, 4, 5, 7, 8, 13, 64, 100, 1000, 3000, 4097, 40000, 65535, 65536};
constexpr std::size_t kAllocationLimit = std::size_t{kMaxIncomingFrame} + (std::size_t{1} << 20);
// Above this much input, chunks are at least 3000 bytes and pieces are not
// used: tiny reads of long streams only make runs slow.
constexpr std::size_t kBigStream = std::size_t{16} << 10;
constexpr std::size_t kMaxStream = std::size_t{160} << 20;
// Payloads up to this size are also read into a tree, for their line.
constexpr std::size_t kTreeLimit = std::size_t{1} << 20;

// ---- the largest allocation while the reader works ----

bool armed = false;
std::size_t largest = 0;

void onMalloc(const volatile void*, std::size_t size) {
  if (armed && size > largest) largest = size;
}
void onFree(const volatile void*) {}

// ---- the byte stream: literal pieces of the input and runs of one byte ----

struct Segment {
  std::size_t offset;  // in the stream
  std::size_t size;
  const char* bytes;  // nullptr: a run of `fill`
  char fill;
};

class Stream {
 public:
  // Not instrumented: the fuzzer is not to be steered towards the 64 MiB runs
  // by the comparisons made here.
  __attribute__((noinline, no_sanitize("coverage"))) explicit Stream(std::string_view script) {
    std::size_t literal = 0;  // start of the pending literal piece
    std::size_t i = 0;
    while (i < script.size()) {
      if (script.size() - i >= 7 && script[i] == '\xF1' && script[i + 1] == '\x1E') {
        addLiteral(script.substr(literal, i - literal));
        const auto b = [&](std::size_t k) {
          return static_cast<std::size_t>(static_cast<unsigned char>(script[i + 2 + k]));
        };
        const std::size_t low = b(0) | b(1) << 8;
        // Near the limit only for one pair of values, so that mutations
        // seldom make the slow 64 MiB inputs.
        const bool nearLimit = b(2) == 0x4C && b(3) == 0x40;
        std::size_t count = nearLimit ? kMaxIncomingFrame - 32768 + low : low;
        count = std::min(count, kMaxStream - size_);
        if (count > 0) add(Segment{size_, count, nullptr, script[i + 6]});
        i += 7;
        literal = i;
      } else {
        ++i;
      }
    }
    addLiteral(script.substr(literal));
  }

  std::size_t size() const { return size_; }

  // Calls f(segment, from, n) for the parts of [pos, pos + n) in turn. Reads
  // mostly go forward, so the search starts from where the last one ended.
  template <class F>
  void visit(std::size_t pos, std::size_t n, F f) const {
    if (n == 0) return;
    auto it = segments_.begin() + static_cast<std::ptrdiff_t>(last_);
    if (it == segments_.end() || pos < it->offset || pos - it->offset >= it->size) {
      it = std::upper_bound(segments_.begin(), segments_.end(), pos,
                            [](std::size_t p, const Segment& s) { return p < s.offset; });
      --it;
    }
    last_ = static_cast<std::size_t>(it - segments_.begin());
    while (n > 0) {
      const std::size_t from = pos - it->offset;
      const std::size_t k = std::min(n, it->size - from);
      f(*it, from, k);
      pos += k;
      n -= k;
      ++it;
    }
  }

  void copy(std::size_t pos, std::size_t n, char* out) const {
    visit(pos, n, [&](const Segment& s, std::size_t from, std::size_t k) {
      if (s.bytes != nullptr) std::memcpy(out, s.bytes + from, k);
      else std::memset(out, s.fill, k);
      out += k;
    });
  }

  bool equals(std::size_t pos, std::string_view bytes) const {
    bool same = true;
    const char* p = bytes.data();
    visit(pos, bytes.size(), [&](const Segment& s, std::size_t from, std::size_t k) {
      if (!same) return;
      if (s.bytes != nullptr) {
        same = std::memcmp(p, s.bytes + from, k) == 0;
      } else {
        // A block at a time: runs reach 64 MiB.
        static char block[4096];
        std::memset(block, s.fill, sizeof block);
        for (std::size_t j = 0; j < k && same; j += sizeof block) {
          same = std::memcmp(p + j, block, std::min(sizeof block, k - j)) == 0;
        }
      }
      p += k;
    });
    return same;
  }

 private:
  void addLiteral(std::string_view bytes) {
    const std::size_t n = std::min(bytes.size(), kMaxStream - size_);
    if (n > 0) add(Segment{size_, n, bytes.data(), 0});
  }
  void add(const Segment& s) {
    segments_.push_back(s);
    size_ += s.size;
  }

  std::vector<Segment> segments_;
  std::size_t size_ = 0;
  mutable std::size_t last_ = 0;
};

// ---- the model ----

struct ModelFrame {
  bool oversized;
  std::size_t offset;  // of the payload in the stream
  std::size_t size;
};

// The frames of the stream one at a time: a stream of zeros is millions of
// empty frames, too many to hold.
class ModelFrames {
 public:
  explicit ModelFrames(const Stream& stream) : stream_(stream) {}
  std::optional<ModelFrame> next() {
    if (stream_.size() - pos_ < 4) return std::nullopt;
    char header[4];
    stream_.copy(pos_, 4, header);
    std::uint32_t length;
    std::memcpy(&length, header, 4);
    if (stream_.size() - pos_ - 4 < length) {  // cut off by the end: dropped
      pos_ = stream_.size();
      return std::nullopt;
    }
    const ModelFrame frame{length > kMaxIncomingFrame, pos_ + 4, length};
    pos_ += 4 + std::size_t{length};
    return frame;
  }

 private:
  const Stream& stream_;
  std::size_t pos_ = 0;
};

[[noreturn]] void fail(const char* what, std::size_t index) {
  std::fprintf(stderr, "frame reader, frame %zu: %s\n", index, what);
  std::abort();
}

// ---- the source: the stream handed out as the input says ----

struct SourceSettings {
  std::vector<std::size_t> pieces;
  std::size_t floor = 0;  // the least a piece hands out
  bool endByError = false;
  bool interrupt = false;
};

FrameReader::Source sourceOf(const Stream& stream, const SourceSettings& settings) {
  struct Position {
    std::size_t pos = 0;
    std::size_t reads = 0;
    std::size_t nextPiece = 0;
  };
  auto at = std::make_shared<Position>();
  return [&stream, &settings, at](char* buffer, std::size_t room) -> ssize_t {
    ++at->reads;
    if (settings.interrupt && at->reads % 3 == 0) {
      errno = EINTR;
      return -1;
    }
    if (at->pos == stream.size()) {
      if (!settings.endByError) return 0;
      errno = EIO;
      return -1;
    }
    std::size_t n = std::min(room, stream.size() - at->pos);
    if (!settings.pieces.empty()) {
      const std::size_t piece = settings.pieces[at->nextPiece++ % settings.pieces.size()];
      if (piece > 0) n = std::min(n, std::max(piece, settings.floor));
    }
    stream.copy(at->pos, n, buffer);
    at->pos += n;
    return static_cast<ssize_t>(n);
  };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.size() < 2) return 0;
  const unsigned config = static_cast<unsigned char>(input[0]);
  const std::size_t pieceCount = static_cast<unsigned char>(input[1]) & 0x0F;
  const std::size_t pieceBytes = (static_cast<unsigned char>(input[1]) & 0x10) != 0 ? 2 : 1;
  if (input.size() < 2 + pieceCount * pieceBytes) return 0;
  std::vector<std::size_t> pieces;
  for (std::size_t k = 0; k < pieceCount; ++k) {
    const auto b = [&](std::size_t i) {
      return static_cast<std::size_t>(static_cast<unsigned char>(input[2 + k * pieceBytes + i]));
    };
    pieces.push_back(pieceBytes == 2 ? b(0) | b(1) << 8 : b(0));
  }
  const Stream stream(input.substr(2 + pieceCount * pieceBytes));
  const bool big = stream.size() > kBigStream;
  const std::size_t chunk = big ? std::max<std::size_t>(kChunks[config & 0x0F], 3000) : kChunks[config & 0x0F];
  SourceSettings settings;
  if (!big || pieceBytes == 2) settings.pieces = pieces;
  settings.floor = big ? 3000 : 0;
  settings.endByError = (config & 0x10) != 0;
  settings.interrupt = (config & 0x20) != 0;

  ModelFrames want(stream);
  std::size_t index = 0;
  largest = 0;
  armed = true;
  {
    FrameReader reader(sourceOf(stream, settings), chunk);
    for (;; ++index) {
      std::optional<IncomingFrame> got = reader.next();
      const std::optional<ModelFrame> expected = want.next();
      if (!got && !expected) break;
      armed = false;
      if (!got) fail("the frames ended early", index);
      if (!expected) fail("a frame too many", index);
      if (got->oversized != expected->oversized) {
        std::fprintf(stderr, "  length %zu\n", expected->size);
        fail(expected->oversized ? "an oversized frame not marked so" : "a frame marked oversized that is not", index);
      }
      if (expected->oversized) {
        if (!got->payload.empty()) fail("an oversized frame with a payload", index);
      } else if (got->payload.size() != expected->size || !stream.equals(expected->offset, got->payload)) {
        std::fprintf(stderr, "  payload of %zu bytes, expected %zu\n", got->payload.size(), expected->size);
        fail("wrong payload", index);
      }
      armed = true;
    }
    if (reader.next().has_value()) fail("a frame after the end of the input", index);
  }
  armed = false;

  if (largest > kAllocationLimit) {
    std::fprintf(stderr, "frame reader: an allocation of %zu bytes (limit %zu) with chunk %zu\n", largest,
                 kAllocationLimit, chunk);
    std::abort();
  }

  // The host's road: each payload into its request line as it is read.
  FrameReader reader(sourceOf(stream, settings), chunk);
  ModelFrames again(stream);
  for (index = 0;; ++index) {
    const std::optional<qf::IncomingMessage> got = qf::readMessage(reader);
    const std::optional<ModelFrame> expected = again.next();
    if (!got && !expected) break;
    if (!got) fail("the host's road: the frames ended early", index);
    if (!expected) fail("the host's road: a frame too many", index);
    if (got->frame.oversized != expected->oversized || (!expected->oversized && got->frame.length != expected->size)) {
      fail("the host's road: a frame of another length", index);
    }
    if (expected->oversized) {
      if (got->line) fail("the host's road: a line for an oversized frame", index);
      continue;
    }
    if (expected->size > kTreeLimit) continue;
    std::string payload(expected->size, '\0');
    stream.copy(expected->offset, expected->size, payload.data());
    const std::optional<qf::Value> tree = qf::readJson(payload);
    const std::optional<std::string> line = tree ? qf::makeRequestLine(*tree) : std::nullopt;
    if (got->line != line) {
      qf_fuzz::dump("payload", payload);
      if (line) qf_fuzz::dump("through a tree", *line);
      if (got->line) qf_fuzz::dump("line", *got->line);
      fail(line ? "the host's road: a line other than the one through a tree, or none"
                : "the host's road: a line where the road through a tree has none",
           index);
    }
  }
  return 0;
}
