#include "wire/json.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/decimal.h"

namespace orvane::internal::json {
namespace {

// ---------------------------------------------------------------- UTF-8

// Returns the length (2 to 4) of the valid UTF-8 sequence that starts at
// `p`, a byte of 0x80 or more, and sets *cp to its code point; returns 0 when
// the byte at `p` begins no valid sequence (overlong forms, encoded
// surrogates, code points past U+10FFFF and sequences cut short included).
size_t DecodeUtf8(const unsigned char* p, const unsigned char* end, uint32_t* cp) {
  const unsigned char c = p[0];
  const size_t avail = static_cast<size_t>(end - p);
  auto cont = [&](size_t i, unsigned char lo, unsigned char hi) {
    return i < avail && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1, 0x80, 0xBF)) return 0;
    *cp = (uint32_t{c} & 0x1F) << 6 | (p[1] & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2, 0x80, 0xBF)) return 0;
    *cp = (uint32_t{c} & 0x0F) << 12 | uint32_t{p[1] & 0x3Fu} << 6 | (p[2] & 0x3F);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2, 0x80, 0xBF) || !cont(3, 0x80, 0xBF)) return 0;
    *cp = (uint32_t{c} & 0x07) << 18 | uint32_t{p[1] & 0x3Fu} << 12 | uint32_t{p[2] & 0x3Fu} << 6 |
          (p[3] & 0x3F);
    return 4;
  }
  return 0;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr char kHexDigits[] = "0123456789abcdef";

// Bytes the writer copies as they are.
constexpr std::array<bool, 256> kWritePlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

// Bytes that a key's quick scan and SkipString pass over.
constexpr std::array<bool, 256> kKeyPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x100; ++c) t[c] = true;
  t['"'] = t['\\'] = false;
  return t;
}();

// Bytes a string's reader copies as they are.
constexpr std::array<bool, 256> kReadPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = false;
  return t;
}();

// ---------------------------------------------------------------- scanning
//
// Runs of ordinary bytes are passed over eight at a time: each test below is
// nonzero when some byte of the word is one the scan must stop at (a word
// with such a byte is then scanned byte by byte).

constexpr uint64_t kOnes = 0x0101010101010101u;
constexpr uint64_t kHighs = 0x8080808080808080u;

uint64_t Load8(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
// Some byte of x is zero.
constexpr uint64_t AnyZero(uint64_t x) { return (x - kOnes) & ~x & kHighs; }
// Some byte of w equals b.
constexpr uint64_t AnyEqual(uint64_t w, unsigned char b) { return AnyZero(w ^ (kOnes * b)); }
// Some byte of w is below 0x20.
constexpr uint64_t AnyControl(uint64_t w) { return (w - kOnes * 0x20) & ~w & kHighs; }

// Stops of a key's quick scan and of SkipString: '"', '\\', control bytes.
constexpr uint64_t KeyStops(uint64_t w) {
  return AnyEqual(w, '"') | AnyEqual(w, '\\') | AnyControl(w);
}
// Stops of ReadString: the same and bytes of 0x80 or more (UTF-8 checks).
constexpr uint64_t ReadStops(uint64_t w) { return KeyStops(w) | (w & kHighs); }
// Stops of the writer: the same and '<', '>', '&'.
constexpr uint64_t WriteStops(uint64_t w) {
  return ReadStops(w) | AnyEqual(w, '<') | AnyEqual(w, '>') | AnyEqual(w, '&');
}

// Returns the first byte in [p, end) that `plain` does not accept (`Stops`
// and `plain` describe the same bytes).
template <uint64_t (*Stops)(uint64_t)>
const unsigned char* SkipPlain(const unsigned char* p, const unsigned char* end,
                               const std::array<bool, 256>& plain) {
  while (end - p >= 8) {
    const uint64_t stops = Stops(Load8(p));
    if (stops != 0) {
      // The lowest flagged byte is always a true stop (the tests can only
      // misflag bytes above a true one), and on a little-endian machine it
      // is the first in memory.
      if constexpr (std::endian::native == std::endian::little) {
        return p + (std::countr_zero(stops) >> 3);
      }
      break;
    }
    p += 8;
  }
  while (p < end && plain[*p]) ++p;
  return p;
}

bool IsWhitespace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte for an error text: 'x' when printable ASCII, else '\xNN', so an
// error text never carries a raw control or non-ASCII byte.
std::string QuoteByte(unsigned char c) {
  std::string s = "'";
  if (c == '\'' || c == '\\') {
    s += '\\';
    s += static_cast<char>(c);
  } else if (c >= 0x20 && c < 0x7F) {
    s += static_cast<char>(c);
  } else {
    s += "\\x";
    s += kHexDigits[c >> 4];
    s += kHexDigits[c & 0xF];
  }
  s += '\'';
  return s;
}

}  // namespace

// ---------------------------------------------------------------- writing

void AppendString(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  const auto* run = p;  // start of bytes not yet copied
  out += '"';
  for (;;) {
    p = SkipPlain<WriteStops>(p, end, kWritePlain);
    if (p >= end) break;
    const unsigned char c = *p;
    if (c >= 0x80) {
      uint32_t cp = 0;
      const size_t n = DecodeUtf8(p, end, &cp);
      if (n != 0 && cp != 0x2028 && cp != 0x2029) {
        p += n;  // valid UTF-8 travels raw
        continue;
      }
      out.append(reinterpret_cast<const char*>(run), p - run);
      if (n == 0) {
        out += "\\ufffd";
        p += 1;
      } else {
        out += cp == 0x2028 ? "\\u2028" : "\\u2029";
        p += n;
      }
      run = p;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), p - run);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:  // other control bytes, '<', '>', '&'
        out += "\\u00";
        out += kHexDigits[c >> 4];
        out += kHexDigits[c & 0xF];
        break;
    }
    ++p;
    run = p;
  }
  out.append(reinterpret_cast<const char*>(run), end - run);
  out += '"';
}

void AppendInt(std::string& out, int64_t v) { AppendDecimal(out, v); }

// ---------------------------------------------------------------- kinds, numbers

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "a boolean";
    case Kind::kNumber:
      return "a number";
    case Kind::kString:
      return "a string";
    case Kind::kObject:
      return "an object";
    case Kind::kArray:
      return "an array";
  }
  return "a value";
}

IntResult ParseInt64(std::string_view number, int64_t* out) {
  const bool negative = !number.empty() && number[0] == '-';
  const std::string_view digits = number.substr(negative ? 1 : 0);
  for (char c : digits) {
    if (c == '.' || c == 'e' || c == 'E') return IntResult::kNotInteger;
  }
  // The grammar allows no leading zeros, so more than 19 digits is always
  // out of range, and 19 digits always fit an unsigned 64-bit integer.
  if (digits.size() > 19) return IntResult::kOverflow;
  uint64_t magnitude = 0;
  for (char c : digits) magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
  // 2^63 for negatives, 2^63 - 1 otherwise.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (magnitude > limit) return IntResult::kOverflow;
  *out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return IntResult::kOk;
}

// ---------------------------------------------------------------- Reader: errors

bool Reader::Fail(std::string text) {
  if (!failed_) {
    failed_ = true;
    error_ = std::move(text);
  }
  return false;
}

bool Reader::FailEnd() { return Fail("unexpected end of input"); }

bool Reader::FailChar() {
  if (pos_ >= text_.size()) return FailEnd();
  return Fail("invalid character " + QuoteByte(static_cast<unsigned char>(text_[pos_])) +
              " at offset " + std::to_string(pos_));
}

bool Reader::FailDepth() {
  return Fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels at offset " +
              std::to_string(pos_));
}

// ---------------------------------------------------------------- Reader: tokens

void Reader::SkipWhitespaceSlow() {
  const char* const data = text_.data();
  const char* p = data + pos_;
  const char* const end = data + text_.size();
  while (p < end && IsWhitespace(static_cast<unsigned char>(*p))) ++p;
  pos_ = static_cast<size_t>(p - data);
}

bool Reader::Expect(char c) {
  if (pos_ >= text_.size()) return FailEnd();
  if (text_[pos_] != c) return FailChar();
  ++pos_;
  return true;
}

bool Reader::PeekKind(Kind* kind) {
  if (failed_) return false;
  SkipWhitespace();
  if (pos_ >= text_.size()) return FailEnd();
  switch (text_[pos_]) {
    case '{':
      *kind = Kind::kObject;
      return true;
    case '[':
      *kind = Kind::kArray;
      return true;
    case '"':
      *kind = Kind::kString;
      return true;
    case 't':
    case 'f':
      *kind = Kind::kBool;
      return true;
    case 'n':
      *kind = Kind::kNull;
      return true;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      *kind = Kind::kNumber;
      return true;
    default:
      return FailChar();
  }
}

bool Reader::ReadLiteral(std::string_view word) {
  for (char c : word) {
    if (!Expect(c)) return false;
  }
  return true;
}

bool Reader::ReadNull() {
  if (failed_) return false;
  return ReadLiteral("null");
}

bool Reader::ReadBool(bool* v) {
  if (failed_) return false;
  if (pos_ < text_.size() && text_[pos_] == 't') {
    if (!ReadLiteral("true")) return false;
    *v = true;
    return true;
  }
  if (!ReadLiteral("false")) return false;
  *v = false;
  return true;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool Reader::ScanNumber(NumberInfo* info) {
  const char* const data = text_.data();
  const char* const end = data + text_.size();
  const char* p = data + pos_;
  auto digit_at = [end](const char* q) {
    return q < end && IsDigit(static_cast<unsigned char>(*q));
  };
  // Fails at the first byte that should have been a digit.
  auto fail_at = [&](const char* q) {
    pos_ = static_cast<size_t>(q - data);
    return FailChar();  // "unexpected end of input" when nothing is left
  };
  if (p < end && *p == '-') {
    info->negative = true;
    ++p;
  }
  if (!digit_at(p)) return fail_at(p);
  const char* const first = p;
  if (*p == '0') {
    ++p;
  } else {
    uint64_t magnitude = 0;
    // 19 digits always fit in 64 unsigned bits; more are only counted.
    for (const char* stop = end - first > 19 ? first + 19 : end; p < stop && IsDigit(*p); ++p) {
      magnitude = magnitude * 10 + static_cast<uint64_t>(*p - '0');
    }
    while (digit_at(p)) ++p;
    info->magnitude = magnitude;
  }
  info->digits = static_cast<size_t>(p - first);
  if (p < end && *p == '.') {
    info->integral = false;
    ++p;
    if (!digit_at(p)) return fail_at(p);
    while (digit_at(p)) ++p;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    info->integral = false;
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (!digit_at(p)) return fail_at(p);
    while (digit_at(p)) ++p;
  }
  pos_ = static_cast<size_t>(p - data);
  return true;
}

bool Reader::ReadNumber(std::string_view* text) {
  if (failed_) return false;
  const size_t start = pos_;
  NumberInfo info;
  if (!ScanNumber(&info)) return false;
  *text = text_.substr(start, pos_ - start);
  return true;
}

bool Reader::ReadInt64(int64_t* v, IntResult* result, std::string_view* text) {
  if (failed_) return false;
  const size_t start = pos_;
  NumberInfo info;
  if (!ScanNumber(&info)) return false;
  *text = text_.substr(start, pos_ - start);
  // 2^63 for negatives, 2^63 - 1 otherwise.
  const uint64_t limit = info.negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (!info.integral) {
    *result = IntResult::kNotInteger;
  } else if (info.digits > 19 || info.magnitude > limit) {
    *result = IntResult::kOverflow;
  } else {
    *result = IntResult::kOk;
    *v = info.negative ? static_cast<int64_t>(0 - info.magnitude)
                       : static_cast<int64_t>(info.magnitude);
  }
  return true;
}

bool Reader::ReadHex4(uint32_t* v) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos_ >= text_.size()) return FailEnd();
    const int h = HexValue(static_cast<unsigned char>(text_[pos_]));
    if (h < 0) return FailChar();
    value = value << 4 | static_cast<uint32_t>(h);
    ++pos_;
  }
  *v = value;
  return true;
}

bool Reader::ReadString(std::string* out) {
  if (failed_) return false;
  out->clear();
  return ScanString<StringMode::kDecode>(out);
}

bool Reader::SkipString() { return ScanString<StringMode::kCheck>(nullptr); }

// The one walk through a string: kDecode appends the decoded text to *out
// (invalid UTF-8 replaced), kCheck checks the grammar only and never
// touches `out`. Both fail at the same byte with the same text.
template <Reader::StringMode kMode>
bool Reader::ScanString(std::string* out) {
  constexpr bool kDecode = kMode == StringMode::kDecode;
  if (!Expect('"')) return false;
  const auto* const base = reinterpret_cast<const unsigned char*>(text_.data());
  const auto* const end = base + text_.size();
  size_t run = pos_;  // start of bytes not yet copied
  auto flush = [&] {
    if constexpr (kDecode) out->append(text_.data() + run, pos_ - run);
  };
  for (;;) {
    // Only the decoder stops at bytes of 0x80 or more: for the grammar
    // they are plain.
    const unsigned char* p = kDecode ? SkipPlain<ReadStops>(base + pos_, end, kReadPlain)
                                     : SkipPlain<KeyStops>(base + pos_, end, kKeyPlain);
    pos_ = static_cast<size_t>(p - base);
    if (p >= end) return FailEnd();
    const unsigned char c = *p;
    if (c == '"') {
      flush();
      ++pos_;
      return true;
    }
    if (c < 0x20) return FailChar();
    if constexpr (kDecode) {
      if (c >= 0x80) {
        uint32_t cp = 0;
        const size_t len = DecodeUtf8(p, end, &cp);
        if (len != 0) {
          pos_ += len;
          continue;
        }
        flush();
        out->append(kReplacement);
        ++pos_;
        run = pos_;
        continue;
      }
    }
    // A backslash.
    flush();
    if (!ScanEscape<kMode>(out)) return false;
    run = pos_;
  }
}

// Inlined into ScanString's loop: escapes are common in keys and log
// texts, and a call for each one made decoding them measurably slower.
template <Reader::StringMode kMode>
[[gnu::always_inline]] inline bool Reader::ScanEscape(std::string* out) {
  constexpr bool kDecode = kMode == StringMode::kDecode;
  ++pos_;  // the backslash
  if (pos_ >= text_.size()) return FailEnd();
  char decoded;
  switch (text_[pos_]) {
    case '"':
    case '\\':
    case '/':
      decoded = text_[pos_];
      break;
    case 'b':
      decoded = '\b';
      break;
    case 'f':
      decoded = '\f';
      break;
    case 'n':
      decoded = '\n';
      break;
    case 'r':
      decoded = '\r';
      break;
    case 't':
      decoded = '\t';
      break;
    case 'u': {
      ++pos_;
      uint32_t u = 0;
      if (!ReadHex4(&u)) return false;
      if constexpr (kDecode) return DecodeUnicodeEscape(u, out);
      return true;
    }
    default:
      return FailChar();
  }
  ++pos_;
  if constexpr (kDecode) *out += decoded;
  return true;
}

// A lone surrogate is no syntax error: the checker passes it and reads what
// follows on its own, so only the decoder looks ahead for its pair.
bool Reader::DecodeUnicodeEscape(uint32_t u, std::string* out) {
  if (u >= 0xD800 && u < 0xDC00) {
    // A high surrogate pairs only with an escaped low surrogate right after
    // it; anything else leaves it lone, and what follows is read on its own.
    uint32_t low = 0;
    const size_t save = pos_;
    if (pos_ + 6 <= text_.size() && text_[pos_] == '\\' && text_[pos_ + 1] == 'u') {
      pos_ += 2;
      if (ReadHex4(&low) && low >= 0xDC00 && low < 0xE000) {
        AppendUtf8(*out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        return true;
      }
      if (failed_) return false;
    }
    pos_ = save;
    out->append(kReplacement);
  } else if (u >= 0xDC00 && u < 0xE000) {
    out->append(kReplacement);
  } else {
    AppendUtf8(*out, u);
  }
  return true;
}

// Reads a key at pos_. Keys without escapes are handed out as views of the
// input: matching them against the ASCII keys of the records gives the same
// answer as matching their decoded form would.
bool Reader::ReadKey(std::string_view* key) {
  if (pos_ >= text_.size()) return FailEnd();
  if (text_[pos_] != '"') return FailChar();
  const auto* const base = reinterpret_cast<const unsigned char*>(text_.data());
  const auto* const end = base + text_.size();
  const auto* const start = base + pos_ + 1;
  const auto* p = SkipPlain<KeyStops>(start, end, kKeyPlain);
  if (p < end && *p == '"') {
    *key = text_.substr(static_cast<size_t>(start - base), static_cast<size_t>(p - start));
    pos_ = static_cast<size_t>(p - base) + 1;
    return true;
  }
  // Escapes, a control byte or the end of input: the decoder decides.
  key_buf_.clear();
  if (!ScanString<StringMode::kDecode>(&key_buf_)) return false;
  *key = key_buf_;
  return true;
}

// ---------------------------------------------------------------- Reader: containers

bool Reader::BeginObject() { return Open('{'); }

bool Reader::NextMember(std::string_view* key) {
  if (!AtNext('}')) return false;
  if (!ReadKey(key)) return false;
  SkipWhitespace();
  return Expect(':');
}

bool Reader::BeginArray() { return Open('['); }

bool Reader::NextElement() { return AtNext(']'); }

bool Reader::Open(char open) {
  if (failed_) return false;
  if (depth_ >= kMaxDepth) return FailDepth();
  if (!Expect(open)) return false;
  ++depth_;
  just_opened_ = true;
  return true;
}

bool Reader::AtNext(char close) {
  if (failed_) return false;
  SkipWhitespace();
  if (pos_ >= text_.size()) return FailEnd();
  if (text_[pos_] == close) {
    ++pos_;
    --depth_;
    just_opened_ = false;
    return false;
  }
  if (just_opened_) {
    just_opened_ = false;
    return true;
  }
  if (!Expect(',')) return false;
  SkipWhitespace();
  return true;
}

bool Reader::SkipKeyAndColon() {
  if (pos_ >= text_.size()) return FailEnd();
  if (text_[pos_] != '"') return FailChar();
  if (!SkipString()) return false;
  SkipWhitespace();
  if (!Expect(':')) return false;
  SkipWhitespace();
  return true;
}

// Walks one value without recursion: the open containers are kept as a stack
// of bits (1 for an object), so the depth of the input never reaches the
// machine stack.
bool Reader::SkipValue(std::string_view* raw) {
  if (failed_) return false;
  SkipWhitespace();
  const size_t start = pos_;
  constexpr int kWords = (kMaxDepth + 63) / 64;
  uint64_t is_object[kWords];
  int depth = 0;  // containers opened by this call and not yet closed
  const size_t n = text_.size();

  for (;;) {
    // A value starts at pos_.
    if (pos_ >= n) return FailEnd();
    const char c = text_[pos_];
    if (c == '{' || c == '[') {
      if (depth_ + depth >= kMaxDepth) return FailDepth();
      const bool object = c == '{';
      uint64_t& word = is_object[depth / 64];
      const uint64_t bit = uint64_t{1} << (depth % 64);
      word = object ? (word | bit) : (word & ~bit);
      ++depth;
      ++pos_;
      SkipWhitespace();
      if (pos_ >= n) return FailEnd();
      if (text_[pos_] == (object ? '}' : ']')) {
        ++pos_;
        --depth;
      } else {
        if (object && !SkipKeyAndColon()) return false;
        continue;  // the first member's value or the first element
      }
    } else if (c == '"') {
      if (!SkipString()) return false;
    } else if (c == 't') {
      if (!ReadLiteral("true")) return false;
    } else if (c == 'f') {
      if (!ReadLiteral("false")) return false;
    } else if (c == 'n') {
      if (!ReadLiteral("null")) return false;
    } else if (c == '-' || IsDigit(static_cast<unsigned char>(c))) {
      NumberInfo ignored;
      if (!ScanNumber(&ignored)) return false;
    } else {
      return FailChar();
    }

    // A value has ended: close containers until one continues.
    for (;;) {
      if (depth == 0) {
        if (raw != nullptr) *raw = text_.substr(start, pos_ - start);
        return true;
      }
      const bool object = (is_object[(depth - 1) / 64] >> ((depth - 1) % 64)) & 1;
      SkipWhitespace();
      if (pos_ >= n) return FailEnd();
      const char d = text_[pos_];
      if (d == (object ? '}' : ']')) {
        ++pos_;
        --depth;
        continue;
      }
      if (d != ',') return FailChar();
      ++pos_;
      SkipWhitespace();
      if (object && !SkipKeyAndColon()) return false;
      break;
    }
  }
}

bool Reader::Finish() {
  if (failed_) return false;
  SkipWhitespace();
  if (pos_ != text_.size()) return FailChar();
  return true;
}

Status Validate(std::string_view text) {
  Reader r(text);
  if (r.SkipValue() && r.Finish()) return Status::Ok();
  return Status::InvalidArgument(r.error());
}

}  // namespace orvane::internal::json
