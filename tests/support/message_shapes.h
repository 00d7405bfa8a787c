#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace qf::testing {

// JSON objects of about `size` bytes (at least a few hundred) in the shapes
// that a tree of values makes costly: a node per number, per level or per
// key; and one long string, which a tree holds in one piece. For the memory
// test and the benchmark's memory case; header-only, free of the host's code.

inline std::string numbersMessage(std::size_t size) {
  std::string s = R"({"a":[0)";
  s.reserve(size);
  while (s.size() + 4 < size) s += ",0";
  return s + "]}";
}

// Arrays nested 998 deep, side by side: the reader takes 1000 levels.
inline std::string deepNestingMessage(std::size_t size) {
  const std::string unit = std::string(998, '[') + std::string(998, ']');
  std::string s = R"({"a":[)" + unit;
  s.reserve(size);
  while (s.size() + unit.size() + 3 < size) s += "," + unit;
  return s + "]}";
}

inline std::string oneLongStringMessage(std::size_t size) { return R"({"s":")" + std::string(size - 8, 'x') + R"("})"; }

// Keys of nine characters, each once: "k00000000":0, and on.
inline std::string manyKeysMessage(std::size_t size) {
  std::string s = "{";
  s.reserve(size);
  char member[32];
  for (int i = 0; s.size() + 16 < size; ++i) {
    std::snprintf(member, sizeof member, "\"k%08d\":%d,", i, i % 10);
    s += member;
  }
  s.back() = '}';
  return s;
}

struct MessageShape {
  const char* name;
  std::string (*make)(std::size_t size);
};

inline constexpr MessageShape kMessageShapes[] = {
    {"numbers", numbersMessage},
    {"deep nesting", deepNestingMessage},
    {"one long string", oneLongStringMessage},
    {"many keys", manyKeysMessage},
};

}  // namespace qf::testing
