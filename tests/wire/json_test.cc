/*
 * Exercises the JSON writer functions, the pull Reader and Validate by comparing their output and
 * error text with literal expectations, then by feeding damaged documents and an on-disk corpus.
 * Most tests are tables of rows run through small helpers: Quoted gathers writer output, Unquoted
 * decodes a single string, and ValidateExact turns a Status into an optional error text. The
 * Reader tests follow one call order: peek at the kind, read or skip that value, and call Finish
 * after the outermost one. The damage test ties both routes together by requiring the same verdict
 * and message from Validate and from a recursive pull through the Reader.
 */
#include "wire/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace orvane::internal::json {
namespace {

std::string Quoted(std::string_view text) {
  std::string out;
  AppendString(out, text);
  return out;
}

// Decodes one JSON string with the Reader.
std::string Unquoted(std::string_view json, std::string* error = nullptr) {
  Reader r(json);
  std::string out;
  Kind kind;
  // The order matters: kind is uninitialized until PeekKind succeeds, and the short circuit keeps
  // it from being read before that.
  if (r.PeekKind(&kind) && kind == Kind::kString && r.ReadString(&out) && r.Finish()) {
    return out;
  }
  if (error != nullptr) *error = r.error();
  return "<failed: " + r.error() + ">";
}

// A copy on the heap of exactly the input's size, so that a read past its
// end is caught by the address sanitizer.
// No value when valid, else the error text (and a refusal is always
// kInvalidArgument).
std::optional<std::string> ValidateExact(std::string_view text) {
  // An empty input still gets a valid zero-length allocation, so even a one-byte read would be out
  // of bounds. There is no terminating NUL to stop a scan that ignores the length.
  std::unique_ptr<char[]> copy(new char[text.size()]);
  std::copy(text.begin(), text.end(), copy.get());
  const Status status = Validate(std::string_view(copy.get(), text.size()));
  if (status.ok()) return std::nullopt;
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value. The message is returned even when the code is wrong.
  EXPECT_EQ(status.code(), StatusCode::kInvalidArgument) << status;
  return status.message();
}

TEST(JsonWriterTest, StringEscapes) {
  struct Row {
    std::string in;
    std::string out;
  };
  const Row rows[] = {
      {"", R"("")"},
      {"plain text / 0x7f:\x7f", "\"plain text / 0x7f:\x7f\""},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\x01\x08\x0c\x1f", R"("\u0001\u0008\u000c\u001f")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"中文 ütf \xF0\x9F\x98\x80", "\"中文 ütf \xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9|\xE2\x80\xAA", "\"\\u2028|\\u2029|\xE2\x80\xAA\""},
      // Each byte outside valid UTF-8 becomes \ufffd on its own.
      {"\xFF", R"("\ufffd")"},
      {"a\xE4\xB8", R"("a\ufffd\ufffd")"},                    // cut short
      {"\xE4\xB8\x41", R"("\ufffd\ufffdA")"},                 // cut by ASCII
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"\x80 x", R"("\ufffd x")"},                            // lone continuation
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(Quoted(row.in), row.out);
  }
}

TEST(JsonWriterTest, Integers) {
  // The minimum has no positive counterpart in int64_t, so a conversion that negates first and
  // prints afterwards would overflow on it.
  const std::pair<int64_t, std::string> rows[] = {
      {0, "0"},
      {-1, "-1"},
      {42, "42"},
      {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& [v, text] : rows) {
    // The prefix proves that AppendInt adds to the string and does not replace it.
    std::string out = "x";
    AppendInt(out, v);
    EXPECT_EQ(out, "x" + text);
  }
}

TEST(JsonReaderTest, StringDecoding) {
  struct Row {
    std::string json;
    std::string text;
  };
  // The UTF-8 encoding of U+FFFD, the replacement character.
  const std::string fffd = "\xEF\xBF\xBD";
  const Row rows[] = {
      {R"("")", ""},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u00E9\u4e2d")", "Aéé中"},
      {R"("a\u0000b")", std::string("a\0b", 3)},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      // Lone surrogates become U+FFFD; what follows is read on its own.
      {R"("\ud800")", fffd},
      {R"("\ud800x")", fffd + "x"},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\ud800\ud83d\ude00")", fffd + "\xF0\x9F\x98\x80"},
      {R"("\udc00\ud800")", fffd + fffd},
      {R"("\ude00\ud83d")", fffd + fffd},
      {R"("\ud800\n")", fffd + "\n"},
      // Raw bytes: valid UTF-8 kept, each invalid byte replaced.
      {"\"中\xF0\x9F\x98\x80\"", "中\xF0\x9F\x98\x80"},
      {"\"\xFF\"", fffd},
      {"\"\xE4\xB8\"", fffd + fffd},
      {"\"\xC0\xAF\"", fffd + fffd},
      {"\"\xED\xA0\x80\"", fffd + fffd + fffd},
      {"\"a\x80\xE4\xB8\xAD\"", "a" + fffd + "中"},
      {"\"\x7F\"", "\x7F"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    EXPECT_EQ(Unquoted(row.json), row.text);
  }
}

TEST(JsonReaderTest, WriterOutputReadsBack) {
  const std::string texts[] = {
      "",
      "plain",
      "q\"b\\/",
      "\n\r\t\b\f\x01\x1f",
      "<>&",
      "中文 \xF0\x9F\x98\x80",
      "\xE2\x80\xA8\xE2\x80\xA9",
      std::string("\0", 1),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Unquoted(Quoted(text)), text);
  }
}

// One table of malformed inputs with the exact text for each.
TEST(JsonReaderTest, SyntaxErrors) {
  struct Row {
    std::string in;
    std::string error;
  };
  // Offsets are zero-based byte positions of the first byte that cannot continue the document;
  // running out of input reports no offset. In {"a":1,} the brace after the comma is byte 7. In 01
  // the number ends after the zero, so the 1 at offset 1 is what gets refused. A misspelt literal
  // is reported at its first wrong letter, and unprintable or non-ASCII bytes appear as \xNN in
  // the message.
  const Row rows[] = {
      {"", "unexpected end of input"},
      {" \t\r\n", "unexpected end of input"},
      {"{", "unexpected end of input"},
      {R"({"a":)", "unexpected end of input"},
      {R"({"a":"x)", "unexpected end of input"},
      {R"(["\)", "unexpected end of input"},
      {R"(["\u12)", "unexpected end of input"},
      {"tru", "unexpected end of input"},
      {"-", "unexpected end of input"},
      {"1.", "unexpected end of input"},
      {"1e+", "unexpected end of input"},
      {R"({"a":1,})", "invalid character '}' at offset 7"},
      {"[1,]", "invalid character ']' at offset 3"},
      {"[1 2]", "invalid character '2' at offset 3"},
      {"[1,,2]", "invalid character ',' at offset 3"},
      {"{,}", "invalid character ',' at offset 1"},
      {"{1:2}", "invalid character '1' at offset 1"},
      {"{'a':2}", "invalid character '\\'' at offset 1"},
      {R"({"a" 1})", "invalid character '1' at offset 5"},
      {R"({"a"::1})", "invalid character ':' at offset 5"},
      {"{} x", "invalid character 'x' at offset 3"},
      {R"({"a":1}})", "invalid character '}' at offset 7"},
      {"[1]]", "invalid character ']' at offset 3"},
      {"]", "invalid character ']' at offset 0"},
      {"01", "invalid character '1' at offset 1"},
      {"-01", "invalid character '1' at offset 2"},
      {"+1", "invalid character '+' at offset 0"},
      {".5", "invalid character '.' at offset 0"},
      {"1.e5", "invalid character 'e' at offset 2"},
      {"0x1F", "invalid character 'x' at offset 1"},
      {"NaN", "invalid character 'N' at offset 0"},
      {"[-Infinity]", "invalid character 'I' at offset 2"},
      {"trUe", "invalid character 'U' at offset 2"},
      {"nul1", "invalid character '1' at offset 3"},
      {"True", "invalid character 'T' at offset 0"},
      {"\"a\x01\"", "invalid character '\\x01' at offset 2"},
      {"\"a\tb\"", "invalid character '\\x09' at offset 2"},
      {"[\"a\nb\"]", "invalid character '\\x0a' at offset 3"},
      {R"("\q")", "invalid character 'q' at offset 2"},
      {R"("\x41")", "invalid character 'x' at offset 2"},
      {R"("\U0041")", "invalid character 'U' at offset 2"},
      {R"("\u12g4")", "invalid character 'g' at offset 5"},
      {R"("\ud800\u12g4")", "invalid character 'g' at offset 11"},
      {"// note\n{}", "invalid character '/' at offset 0"},
      {"{} // note", "invalid character '/' at offset 3"},
      {"\xEF\xBB\xBF{}", "invalid character '\\xef' at offset 0"},
      {"\x0c{}", "invalid character '\\x0c' at offset 0"},
      {"[\xFF]", "invalid character '\\xff' at offset 1"},
      {"\\", "invalid character '\\\\' at offset 0"},
      {std::string("[1]\0", 4), "invalid character '\\x00' at offset 3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(ValidateExact(row.in), row.error);
  }
}

TEST(JsonReaderTest, WellFormedValues) {
  // Validation covers grammar and not meaning: a number too large for int64_t, duplicate keys, an
  // empty key and a lone surrogate escape are all accepted.
  const std::string rows[] = {
      "0",
      "-0",
      "-0.0e-0",
      "1E+2",
      "123456789012345678901234567890",
      "true",
      "false",
      "null",
      R"("")",
      "[]",
      "{}",
      " [ ] ",
      "\t{\r\n}\n",
      R"({"a":[1,-0.5e+3,true,false,null,"x",{}],"b":{"c":{"d":[]}},"":""})",
      R"({"a":1,"a":2})",
      "[[[[[[]]]]],[{}]]",
      R"(["\u0000\ud800"])",
  };
  for (const std::string& row : rows) {
    SCOPED_TRACE(row);
    EXPECT_EQ(ValidateExact(row), std::nullopt);
  }
}

// Every proper prefix of a well-formed object stops at the end of the input,
// wherever it is cut (inside strings, escapes, numbers, literals, UTF-8).
TEST(JsonReaderTest, EveryPrefixEndsEarly) {
  // The document must be an object with nothing after its closing brace. Trailing whitespace would
  // make a shorter prefix complete, and so would a bare number, since 12 cut to 1 is still valid.
  const std::string doc =
      R"({"a" : [1, -2.5e+3, true, false, null], "b\u00e9\ud83d\ude00":"x\"y\\中", )"
      R"("c":{"d":{}, "e":[[],[{}]]}, "f":"\ud800\u0041"})";
  ASSERT_EQ(ValidateExact(doc), std::nullopt);
  for (size_t n = 0; n < doc.size(); ++n) {
    SCOPED_TRACE(doc.substr(0, n));
    EXPECT_EQ(ValidateExact(doc.substr(0, n)), "unexpected end of input");
  }
}

TEST(JsonReaderTest, DepthIsBounded) {
  // nested(2) gives [[]], so the argument is exactly the deepest level reached.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(ValidateExact(nested(kMaxDepth)), std::nullopt);
  // The bracket that opens level 10001 sits at offset 10000, and the error points at it. The
  // unclosed input below gets the same message, so the limit is reported before the missing end is
  // noticed.
  EXPECT_EQ(ValidateExact(nested(kMaxDepth + 1)), "nesting deeper than 10000 levels at offset 10000");
  EXPECT_EQ(ValidateExact(std::string(100000, '[')), "nesting deeper than 10000 levels at offset 10000");
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += R"({"a":)";
  // Each {"a": takes 5 bytes, so the object that opens level 10001 starts at 5 * 10000 = 50000.
  EXPECT_EQ(ValidateExact(objects), "nesting deeper than 10000 levels at offset 50000");

  // Begin* and SkipValue share one budget.
  const std::string deep(100000, '[');
  Reader r(deep);
  Kind kind;
  ASSERT_TRUE(r.PeekKind(&kind) && r.BeginArray() && r.NextElement());
  // BeginArray has already used one level and SkipValue starts at offset 1. With a count of its
  // own, SkipValue would get one level further and report offset 10001.
  EXPECT_FALSE(r.SkipValue());
  EXPECT_EQ(r.error(), "nesting deeper than 10000 levels at offset 10000");
}

TEST(JsonReaderTest, PullsMembersAndElements) {
  const std::string doc =
      R"( {"n":-12, "s":"a\nb", "k\u0065y":true, "skip":{"x":[1, {"y":null}]} ,)"
      R"( "arr":[1,"two",[3]], "nil":null} )";
  Reader r(doc);
  Kind kind;
  ASSERT_TRUE(r.PeekKind(&kind));
  ASSERT_EQ(kind, Kind::kObject);
  ASSERT_TRUE(r.BeginObject());
  std::vector<std::string> seen;
  std::string_view key;
  // Each branch consumes exactly one value, leaving the reader in place for the next NextMember
  // call.
  while (r.NextMember(&key)) {
    seen.emplace_back(key);
    ASSERT_TRUE(r.PeekKind(&kind));
    if (key == "n") {
      std::string_view number;
      ASSERT_TRUE(r.ReadNumber(&number));
      EXPECT_EQ(number, "-12");
    } else if (key == "s") {
      // The old content shows that ReadString replaces the target instead of appending to it.
      std::string s = "old";
      ASSERT_TRUE(r.ReadString(&s));
      EXPECT_EQ(s, "a\nb");
    } else if (key == "key") {
      bool b = false;
      ASSERT_TRUE(r.ReadBool(&b));
      EXPECT_TRUE(b);
    } else if (key == "skip") {
      std::string_view raw;
      ASSERT_TRUE(r.SkipValue(&raw));
      // The raw view is the source text of the value, inner space included, without the whitespace
      // around it.
      EXPECT_EQ(raw, R"({"x":[1, {"y":null}]})");
    } else if (key == "arr") {
      ASSERT_EQ(kind, Kind::kArray);
      ASSERT_TRUE(r.BeginArray());
      std::vector<Kind> kinds;
      while (r.NextElement()) {
        ASSERT_TRUE(r.PeekKind(&kind));
        kinds.push_back(kind);
        ASSERT_TRUE(r.SkipValue());
      }
      EXPECT_EQ(kinds, (std::vector<Kind>{Kind::kNumber, Kind::kString, Kind::kArray}));
    } else {
      EXPECT_EQ(kind, Kind::kNull);
      ASSERT_TRUE(r.ReadNull());
    }
  }
  // NextMember returns false both at the closing brace and on an error, so failed() has to tell
  // the two apart.
  EXPECT_FALSE(r.failed()) << r.error();
  EXPECT_TRUE(r.Finish()) << r.error();
  EXPECT_EQ(seen, (std::vector<std::string>{"n", "s", "key", "skip", "arr", "nil"}));
}

TEST(JsonReaderTest, ParseInt64) {
  struct Row {
    std::string number;
    IntResult result;
    int64_t value;
  };
  // The form decides before the size: 1.0 and 1e2 are whole in value yet not integers here, and
  // 99999999999999999999.5 is kNotInteger, not kOverflow. 18446744073709551616 is 2^64, which
  // would wrap to 0 in unsigned 64-bit arithmetic and look harmless.
  const Row rows[] = {
      {"0", IntResult::kOk, 0},
      {"-0", IntResult::kOk, 0},
      {"42", IntResult::kOk, 42},
      {"-42", IntResult::kOk, -42},
      {"9223372036854775807", IntResult::kOk, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", IntResult::kOk, std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", IntResult::kOverflow, 7},
      {"-9223372036854775809", IntResult::kOverflow, 7},
      {"18446744073709551616", IntResult::kOverflow, 7},
      {"99999999999999999999999999999", IntResult::kOverflow, 7},
      {"1.5", IntResult::kNotInteger, 7},
      {"1.0", IntResult::kNotInteger, 7},
      {"1e2", IntResult::kNotInteger, 7},
      {"-0E0", IntResult::kNotInteger, 7},
      {"99999999999999999999.5", IntResult::kNotInteger, 7},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.number);
    // A sentinel: the failing rows expect 7 again, so ParseInt64 must leave the output untouched
    // unless it returns kOk.
    int64_t v = 7;
    EXPECT_EQ(ParseInt64(row.number, &v), row.result);
    EXPECT_EQ(v, row.value);
  }
}

// Reads one value through the pull calls (not SkipValue), decoding every
// string and number on the way.
bool PullValue(Reader& r) {
  Kind kind;
  if (!r.PeekKind(&kind)) return false;
  switch (kind) {
    case Kind::kNull:
      return r.ReadNull();
    case Kind::kBool: {
      bool b;
      return r.ReadBool(&b);
    }
    case Kind::kNumber: {
      std::string_view number;
      int64_t v;
      if (!r.ReadNumber(&number)) return false;
      // The result is ignored on purpose: a fraction or an overflow is still valid grammar, and
      // treating it as failure would make this route disagree with SkipValue.
      ParseInt64(number, &v);
      return true;
    }
    case Kind::kString: {
      std::string s;
      return r.ReadString(&s);
    }
    case Kind::kObject: {
      if (!r.BeginObject()) return false;
      std::string_view key;
      while (r.NextMember(&key)) {
        if (!PullValue(r)) return false;
      }
      // The loop also ends when NextMember fails, so reaching this point does not by itself mean
      // the object was closed.
      return !r.failed();
    }
    case Kind::kArray:
      if (!r.BeginArray()) return false;
      while (r.NextElement()) {
        if (!PullValue(r)) return false;
      }
      return !r.failed();
  }
  return false;
}

// Random damage to a real body: the reader must neither crash nor read out of
// bounds, and the two ways through it (SkipValue, and the pull calls that the
// records use) must agree on the grammar and on the error.
TEST(JsonReaderTest, DamagedInputsAgreeAndDoNotCrash) {
  const std::string seed =
      R"({"jobId":1,"executorHandler":"task.test","executorParams":"a\u00e9\ud83d\ude00",)"
      R"("x":[1,2.5e3,{"y":null,"z":[true,false]}],"logId":-9223372036854775808})";
  // The terminating NUL counts in sizeof, hence the subtraction where an index is drawn. Bytes are
  // picked singly, so half of a two-byte UTF-8 sequence can land in the document.
  const char kAlphabet[] = "{}[]:,\"\\u0123456789.eE+-tfnrl \t\n\xFF\xC3\xA9";
  // A fixed seed makes the sequence the same on each run, so a failure can be reproduced.
  std::mt19937 rng(12345);
  int valid_count = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string doc = seed;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // The position may equal the size, which lets an insertion append at the end. Erasing and
      // overwriting skip that position, as there is no byte there to change.
      const size_t at = rng() % (doc.size() + 1);
      switch (rng() % 3) {
        case 0:
          if (at < doc.size()) doc.erase(at, 1 + rng() % 3);
          break;
        case 1:
          doc.insert(doc.begin() + static_cast<std::ptrdiff_t>(at),
                     kAlphabet[rng() % (sizeof kAlphabet - 1)]);
          break;
        default:
          if (at < doc.size()) doc[at] = kAlphabet[rng() % (sizeof kAlphabet - 1)];
          break;
      }
    }
    const std::optional<std::string> error = ValidateExact(doc);
    Reader r(doc);
    // Finish runs only after a complete value and catches leftover text behind it, which
    // ValidateExact refuses too.
    const bool pulled = PullValue(r) && r.Finish();
    ASSERT_EQ(error.has_value(), !pulled) << doc;
    if (error.has_value()) {
      // Messages include offsets, so both routes must stop at the same byte and not merely both
      // fail.
      ASSERT_EQ(*error, r.error()) << doc;
    } else {
      ++valid_count;
    }
  }
  // Guards against a run in which nearly everything is refused and agreement on valid documents
  // goes untested.
  EXPECT_GT(valid_count, 100);  // the damage leaves some bodies well formed
}

// The public conformance corpus: y_ files must read, n_ files must be
// refused, i_ files (left open by the grammar) must only not crash.
TEST(JsonConformanceTest, TestSuite) {
#ifndef ORVANE_JSON_SUITE_DIR
  GTEST_SKIP() << "ORVANE_JSON_SUITE_DIR is not defined";
#else
  const std::filesystem::path dir = ORVANE_JSON_SUITE_DIR;
  std::error_code ec;
  // The error_code overload reports a missing or unreadable path through ec instead of throwing,
  // so the test is skipped and does not fail.
  if (!std::filesystem::is_directory(dir, ec)) GTEST_SKIP() << dir << " is absent";
  int accepted = 0, refused = 0, open = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".json") continue;
    // Binary mode keeps line endings and control bytes as stored, since the verdict depends on the
    // exact bytes.
    std::ifstream in(entry.path(), std::ios::binary);
    // Stream buffer iterators do not skip whitespace, and the braces keep this from being parsed
    // as a function declaration.
    const std::string body{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    SCOPED_TRACE(name);
    const std::optional<std::string> error = ValidateExact(body);
    if (name.starts_with("y_")) {
      EXPECT_EQ(error, std::nullopt);
      ++accepted;
    } else if (name.starts_with("n_")) {
      EXPECT_TRUE(error.has_value());
      ++refused;
    } else {
      // Any other .json name lands here as well. No verdict is expected, but ValidateExact has
      // already run on the body and checked the status code of a refusal.
      ++open;
    }
  }
  // An empty or wrong directory would otherwise pass without checking anything.
  EXPECT_GT(accepted, 0);
  EXPECT_GT(refused, 0);
  RecordProperty("y_files", accepted);
  RecordProperty("n_files", refused);
  RecordProperty("i_files", open);
#endif
}

}  // namespace
}  // namespace orvane::internal::json
