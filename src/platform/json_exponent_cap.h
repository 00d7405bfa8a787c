#pragma once

#include <cstddef>
#include <string_view>

namespace qf {

// Stands between JSON text and Boost.JSON's parser, which refuses a number
// whose exponent, as written, is beyond an int (its exponent_overflow error):
// 0e2147483648 and 1e-2147483649, which are 0, as well as 1e2147483648, an
// infinity like 1e400. Standard JSON sets no limit on an exponent's digits.
//
// An exponent of ten digits or more (its leading zeros aside) is handed on as
// 999999999 instead, keeping its sign and the number's digits: the same
// value, for every number whose digits are far fewer than 999999999 - 400
// (the texts here are at most a 64 MiB frame or a 16 MiB reply line): its
// magnitude is then beyond a double's either way, an infinity or a zero. The
// readers convert a number from the text they are given, so they read the
// value the text stands for. Nothing else changes: strings, whose contents
// may look like numbers, pass as they are, and so does every byte of a text
// that is no JSON at all, which the parser then refuses as before.
//
// Any piece boundary is fine: what the text is at a boundary is carried to
// the next piece, and the digits of an exponent a piece cuts are held until
// it is known whether they fit. Used by one thread.
class JsonExponentCap {
 public:
  // Hands the parser (`emit`, called with each stretch of bytes in order) the
  // next piece of the text.
  template <class Emit>
  void pass(std::string_view piece, Emit emit) {
    pass(piece, &call<Emit>, &emit);
  }
  // The end of the text: the digits still held, if any.
  template <class Emit>
  void finish(Emit emit) {
    finish(&call<Emit>, &emit);
  }

  // The exponent that stands for any longer one.
  static constexpr std::string_view kCapped = "999999999";

 private:
  using EmitFunction = void (*)(void* emit, std::string_view bytes);
  template <class Emit>
  static void call(void* emit, std::string_view bytes) {
    (*static_cast<Emit*>(emit))(bytes);
  }
  void pass(std::string_view piece, EmitFunction emit, void* context);
  void finish(EmitFunction emit, void* context);

  enum class State {
    outside,         // between tokens, or in a number before its exponent
    string,          // in a string (or a key)
    stringEscape,    // after a backslash in a string
    exponentStart,   // after the 'e' of a number: a sign may come
    exponentZeros,   // the exponent's leading zeros
    exponentDigits,  // its digits from the first that is not a zero, all held
    exponentCapped,  // its digits past the ninth, dropped
  };
  State state_ = State::outside;
  bool afterDigit_ = false;  // outside: the byte before was a digit, so an 'e' begins an exponent
  char held_[kCapped.size()] = {};
  std::size_t heldSize_ = 0;  // the exponent's digits so far (exponentDigits)
};

}  // namespace qf
