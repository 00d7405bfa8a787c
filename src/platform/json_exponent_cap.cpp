#include "platform/json_exponent_cap.h"

#include <cstring>

namespace qf {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void JsonExponentCap::pass(std::string_view piece, EmitFunction emit, void* context) {
  const char* const p = piece.data();
  const std::size_t n = piece.size();
  std::size_t from = 0;      // the first byte not handed on yet
  std::size_t digitsAt = 0;  // exponentDigits: where its digits in this piece begin, after those held
  const auto handOn = [&](std::size_t end) {
    if (end > from) emit(context, std::string_view(p + from, end - from));
    from = end;
  };
  for (std::size_t i = 0; i < n;) {
    switch (state_) {
      case State::string: {
        // Only a quote ends a string and only a backslash escapes one: the
        // rest is passed over at memchr's pace.
        const void* quote = std::memchr(p + i, '"', n - i);
        const std::size_t end = quote != nullptr ? static_cast<std::size_t>(static_cast<const char*>(quote) - p) : n;
        const void* backslash = std::memchr(p + i, '\\', end - i);
        if (backslash != nullptr) {
          i = static_cast<std::size_t>(static_cast<const char*>(backslash) - p) + 1;
          state_ = State::stringEscape;
        } else if (quote != nullptr) {
          i = end + 1;
          state_ = State::outside;
          afterDigit_ = false;
        } else {
          i = n;
        }
        break;
      }
      case State::stringEscape:
        ++i;
        state_ = State::string;
        break;
      case State::outside:
        for (; i < n; ++i) {
          const char c = p[i];
          if (isDigit(c)) {
            afterDigit_ = true;
          } else if (c == '"') {
            state_ = State::string;
            ++i;
            break;
          } else if ((c == 'e' || c == 'E') && afterDigit_) {
            state_ = State::exponentStart;
            ++i;
            break;
          } else {
            afterDigit_ = false;
          }
        }
        break;
      case State::exponentStart:
        if (p[i] == '+' || p[i] == '-') ++i;
        state_ = State::exponentZeros;
        break;
      case State::exponentZeros:
        if (p[i] == '0') {
          ++i;
        } else if (isDigit(p[i])) {
          state_ = State::exponentDigits;
          digitsAt = i;
        } else {
          state_ = State::outside;
          afterDigit_ = false;
        }
        break;
      case State::exponentDigits:
        while (i < n && isDigit(p[i]) && heldSize_ + (i - digitsAt) < kCapped.size()) ++i;
        if (i == n) break;
        if (isDigit(p[i])) {
          // A tenth digit: what came before the exponent's digits, then the
          // cap in place of them all.
          handOn(digitsAt);
          heldSize_ = 0;
          emit(context, kCapped);
          state_ = State::exponentCapped;
          from = i;
          break;
        }
        // The exponent fits. Digits held from earlier pieces come first:
        // nothing of this piece has been handed on yet then.
        if (heldSize_ > 0) {
          emit(context, std::string_view(held_, heldSize_));
          heldSize_ = 0;
        }
        state_ = State::outside;
        afterDigit_ = false;
        break;
      case State::exponentCapped:
        while (i < n && isDigit(p[i])) ++i;
        from = i;
        if (i < n) {
          state_ = State::outside;
          afterDigit_ = false;
        }
        break;
    }
  }
  if (state_ == State::exponentDigits) {
    // The piece cuts the exponent: its digits here wait with those before.
    handOn(digitsAt);
    std::memcpy(held_ + heldSize_, p + digitsAt, n - digitsAt);
    heldSize_ += n - digitsAt;
    from = n;
  }
  handOn(n);
}

void JsonExponentCap::finish(EmitFunction emit, void* context) {
  if (heldSize_ > 0) emit(context, std::string_view(held_, heldSize_));
  heldSize_ = 0;
}

}  // namespace qf
