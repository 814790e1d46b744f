// json.h: the JSON reader and writer beneath the wire records (dto.h).
//
// Defines:
//  - the writer helpers AppendString, AppendInt and AppendBool, which append
//    compact JSON to a caller's buffer;
//  - Reader, a pull reader over one body that checks the strict JSON grammar
//    (RFC 8259) as it goes and never builds a tree: the record code asks for
//    the next member or element and reads each value straight into its field;
//  - Validate, which checks that a text is exactly one well-formed JSON value
//    (a Status, base/status.h).
//
// The reader never reads past the end of its input, whatever the input, and
// never recurses: skipped values are walked with an explicit stack, and
// nesting deeper than kMaxDepth is a syntax error.
//
// Everything here is free of shared state. The free functions may be called
// from any thread at once; a Reader belongs to the one thread that uses it.
//
//   json::Reader r(body);
//   json::Kind kind;
//   if (r.PeekKind(&kind) && kind == json::Kind::kObject && r.BeginObject()) {
//     std::string_view key;
//     while (r.NextMember(&key)) {
//       if (key == "name") { std::string name; r.ReadString(&name); }
//       else r.SkipValue();
//     }
//   }
//   if (r.failed() || !r.Finish()) { /* r.error() says what and where */ }
#ifndef ORVANE_SRC_WIRE_JSON_H_
#define ORVANE_SRC_WIRE_JSON_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace orvane::internal::json {

// The deepest nesting of arrays and objects that a body may have.
inline constexpr int kMaxDepth = 10000;

// ---------------------------------------------------------------- writing

// Appends `text` as a quoted JSON string. Escaped: '"' and '\\' with a
// backslash; LF, CR and TAB as \n, \r and \t; every other byte below 0x20 and
// '<', '>', '&' as \u00xx (lowercase hex); U+2028 and U+2029 as \u2028 and
// \u2029. Other UTF-8 is copied raw; each byte that is not part of a valid
// UTF-8 sequence becomes the six characters \ufffd.
void AppendString(std::string& out, std::string_view text);

// Appends `v` in decimal ("-" for negatives).
void AppendInt(std::string& out, int64_t v);

// Appends true or false.
inline void AppendBool(std::string& out, bool v) { out += v ? "true" : "false"; }

// ---------------------------------------------------------------- reading

// The kind of a JSON value, told by its first byte.
enum class Kind { kNull, kBool, kNumber, kString, kObject, kArray };

// "null", "a boolean", "a number", "a string", "an object", "an array":
// for texts such as "expected an integer, found a string".
std::string_view KindName(Kind kind);

// The outcome of turning a number token into a signed 64-bit integer.
enum class IntResult {
  kOk,
  kNotInteger,  // the token has a fraction or an exponent ("1.5", "1e2", "1.0")
  kOverflow,    // outside [-9223372036854775808, 9223372036854775807]
};

// REQUIRES: `number` is one well-formed JSON number token (as ReadNumber
// gives it). On kOk, *out holds the value ("-0" gives 0); otherwise *out is
// left unchanged.
IntResult ParseInt64(std::string_view number, int64_t* out);

// A strict pull reader over one JSON text.
//
// Each call either succeeds (returns true) or records a syntax error and
// returns false. After the first syntax error every call returns false at
// once, so a caller may check failed() only at the end of a loop.
//
// Reading a value: PeekKind tells its kind, then exactly one of ReadNull,
// ReadBool, ReadNumber, ReadString, BeginObject, BeginArray or SkipValue
// consumes it. An object is read as BeginObject, then NextMember until it
// returns false, reading one value after each member; an array likewise with
// BeginArray and NextElement.
//
// Error texts are short and name the place as a byte offset:
//   "unexpected end of input"
//   "invalid character 'x' at offset 12" (control bytes printed as '\x01')
//   "nesting deeper than 10000 levels at offset 10000"
class Reader {
 public:
  // `text` must outlive the Reader.
  explicit Reader(std::string_view text) : text_(text) {}

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool failed() const { return failed_; }
  // The text of the syntax error; empty while failed() is false.
  const std::string& error() const { return error_; }
  // The byte offset of the next unread byte.
  size_t offset() const { return pos_; }

  // Skips whitespace and sets *kind to the kind of the value that starts
  // there. Fails at the end of input or on a byte that starts no value.
  bool PeekKind(Kind* kind);

  // REQUIRES (for each of these): PeekKind gave the matching kind.
  bool ReadNull();
  bool ReadBool(bool* v);
  // Sets *text to the number token as it stands in the input.
  bool ReadNumber(std::string_view* text);
  // Reads a number as a signed 64-bit integer, in one pass: *result tells
  // the outcome as ParseInt64 would, and *v is set only for kOk. *text is set
  // to the token, for error texts. Fails only on a syntax error.
  bool ReadInt64(int64_t* v, IntResult* result, std::string_view* text);
  // Decodes the string into *out, replacing its contents: escapes decoded
  // (\uXXXX with surrogate pairs), and each byte that is not valid UTF-8 as
  // well as each lone surrogate becomes U+FFFD. On failure *out holds a part.
  bool ReadString(std::string* out);

  // Consumes '{'. REQUIRES: PeekKind gave kObject.
  bool BeginObject();
  // Moves to the next member of the object opened last. Returns true with
  // *key set to the decoded key, positioned at the member's value (which the
  // caller must then consume); returns false after the closing '}' or on a
  // syntax error (tell them apart by failed()). *key stays valid until the
  // next call on this Reader.
  bool NextMember(std::string_view* key);

  // Consumes '['. REQUIRES: PeekKind gave kArray.
  bool BeginArray();
  // Returns true when an element follows (the caller must then consume it),
  // false after the closing ']' or on a syntax error.
  bool NextElement();

  // Skips whitespace and one whole value of any kind, checking its grammar.
  // When `raw` is given, sets it to the value's source text (no whitespace
  // around it).
  bool SkipValue(std::string_view* raw = nullptr);

  // Checks that only whitespace is left.
  bool Finish();

 private:
  // What ScanNumber learns on its way through a number.
  struct NumberInfo {
    bool negative = false;
    bool integral = true;    // no fraction, no exponent
    size_t digits = 0;       // digits before any fraction
    uint64_t magnitude = 0;  // their value, when there are 19 or fewer
  };

  void SkipWhitespace() {
    // Compact bodies: most calls find no whitespace at all.
    if (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) > ' ') return;
    SkipWhitespaceSlow();
  }
  void SkipWhitespaceSlow();
  bool Fail(std::string text);
  bool FailEnd();
  bool FailChar();  // at pos_
  bool FailDepth();
  bool ReadLiteral(std::string_view word);
  bool ScanNumber(NumberInfo* info);
  // How ScanString and ScanEscape treat the text they pass.
  enum class StringMode {
    kDecode,  // append the decoded text to *out
    kCheck,   // check the grammar only; `out` is not used
  };
  // Reads the string at pos_ (its opening quote) through its closing quote.
  template <StringMode kMode>
  bool ScanString(std::string* out);
  // Reads the escape at pos_ (its backslash).
  template <StringMode kMode>
  bool ScanEscape(std::string* out);
  // Appends what the \uXXXX escape `u` (just read) stands for, reading the
  // low half of a surrogate pair that follows it. Fails only on a syntax
  // error in that second escape.
  bool DecodeUnicodeEscape(uint32_t u, std::string* out);
  bool SkipString();
  bool ReadKey(std::string_view* key);
  // BeginObject and BeginArray: `open` is '{' or '['.
  bool Open(char open);
  // Before the next member or element: true when one follows (its comma
  // and the blanks around it passed), false at `close` (passed) or on a
  // failure.
  bool AtNext(char close);
  bool SkipKeyAndColon();
  bool Expect(char c);
  // Reads four hex digits at pos_ into *v.
  bool ReadHex4(uint32_t* v);

  std::string_view text_;
  size_t pos_ = 0;
  int depth_ = 0;             // objects and arrays opened by Begin* and not closed
  bool just_opened_ = false;  // Begin* was the last call: no member/element read yet
  bool failed_ = false;
  std::string error_;
  std::string key_buf_;  // decoded keys that held escapes
};

// OK when `text` is exactly one well-formed JSON value with only whitespace
// around it, else kInvalidArgument with the syntax error text as its
// message.
Status Validate(std::string_view text);

}  // namespace orvane::internal::json

#endif  // ORVANE_SRC_WIRE_JSON_H_
