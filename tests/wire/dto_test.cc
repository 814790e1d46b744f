/*
 * Pins down how the wire records are written as JSON, read back and printed, mostly through tables
 * whose rows pair an input with the exact text, error or record expected. The encode tests compare
 * bytes, the round trips feed Encode's output to Decode, and the decode tests give hand-written
 * bodies to a fresh record and look at the result's kind, error and null flag as well as at the
 * fields. Three outcomes are kept apart throughout: a syntax error fills nothing, an error of kind
 * still lets the other members be read, and a null leaves its target as it was. The equality and
 * print helpers at the top serve these checks.
 */
#include "wire/dto.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string>

#include "wire/json.h"

namespace orvane {

// Equality for the tests only (internal linkage, so that other tests may have
// their own).
static bool operator==(const RunReq& a, const RunReq& b) {
  // Covers the same twelve members that Encode writes for a RunReq. A new member has to be added
  // here too, or the checks that a refused body left the record at its defaults would not notice
  // it.
  return a.JobID == b.JobID && a.ExecutorHandler == b.ExecutorHandler &&
         a.ExecutorParams == b.ExecutorParams &&
         a.ExecutorBlockStrategy == b.ExecutorBlockStrategy &&
         a.ExecutorTimeout == b.ExecutorTimeout && a.LogID == b.LogID &&
         a.LogDateTime == b.LogDateTime && a.GlueType == b.GlueType &&
         a.GlueSource == b.GlueSource && a.GlueUpdatetime == b.GlueUpdatetime &&
         a.BroadcastIndex == b.BroadcastIndex && a.BroadcastTotal == b.BroadcastTotal;
}
static bool operator==(const LogReq& a, const LogReq& b) {
  return a.LogDateTim == b.LogDateTim && a.LogID == b.LogID && a.FromLineNum == b.FromLineNum;
}
static bool operator==(const LogResContent& a, const LogResContent& b) {
  return a.FromLineNum == b.FromLineNum && a.ToLineNum == b.ToLineNum &&
         a.LogContent == b.LogContent && a.IsEnd == b.IsEnd;
}
static bool operator==(const LogRes& a, const LogRes& b) {
  return a.Code == b.Code && a.Msg == b.Msg && a.Content == b.Content;
}
// GoogleTest finds PrintTo through the argument's namespace and calls it when an EXPECT_EQ on two
// records fails, so the message shows named members instead of raw bytes.
static void PrintTo(const RunReq& v, std::ostream* os) {
  std::string s;
  FormatValue(s, v, true);
  *os << s;
}
static void PrintTo(const LogReq& v, std::ostream* os) {
  std::string s;
  FormatValue(s, v, true);
  *os << s;
}

namespace internal {

static bool operator==(const killReq& a, const killReq& b) { return a.JobID == b.JobID; }
static bool operator==(const Registry& a, const Registry& b) {
  return a.RegistryGroup == b.RegistryGroup && a.RegistryKey == b.RegistryKey &&
         a.RegistryValue == b.RegistryValue;
}
static bool operator==(const ExecuteResult& a, const ExecuteResult& b) {
  return a.Code == b.Code && a.Msg == b.Msg;
}
static bool operator==(const res& a, const res& b) { return a.Code == b.Code && a.Msg == b.Msg; }
// ExecuteResult is a pointer, and a decoded element owns a different object than the one it was
// encoded from. So presence is compared first and then the values pointed to; two elements without
// a result are equal when their ids and times match.
static bool operator==(const callElement& a, const callElement& b) {
  if (a.LogID != b.LogID || a.LogDateTim != b.LogDateTim) return false;
  if ((a.ExecuteResult == nullptr) != (b.ExecuteResult == nullptr)) return false;
  return a.ExecuteResult == nullptr || *a.ExecuteResult == *b.ExecuteResult;
}
// Compares the elements by value, since two lists from different decodes hold different pointers.
// Null elements count by position: [e, null] equals another [e, null] with the same members, but
// not [null, e].
static bool SameCall(const call& a, const call& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if ((a[i] == nullptr) != (b[i] == nullptr)) return false;
    // The line above has made sure that both are null or neither is, so checking one of them is
    // enough before following both.
    if (a[i] != nullptr && !(*a[i] == *b[i])) return false;
  }
  return true;
}

namespace {

// The ends of the 64-bit range also show that numbers do not pass through a double on the way,
// which is exact only up to 2^53 and would change the last digits of kMax.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Starts from an empty string because FormatValue appends to what it is given. `plus` selects the
// form with member names.
std::string Printed(const auto& v, bool plus) {
  std::string out;
  FormatValue(out, v, plus);
  return out;
}

// A record that differs from the default in ten of its twelve members, so a decode that wrongly
// resets or overwrites it is noticed. GlueSource and GlueUpdatetime are left at their empty values
// on purpose of the round trip: they have to come back as "" and 0 beside members that are set.
RunReq FullRunReq() {
  RunReq r;
  r.JobID = kMax;
  r.ExecutorHandler = "task.test";
  r.ExecutorParams = "a=\"1\"&b=<2>\n中文\t\\";
  r.ExecutorBlockStrategy = "COVER_EARLY";
  r.ExecutorTimeout = -1;
  r.LogID = kMin;
  r.LogDateTime = 1700000000000;
  r.GlueType = "BEAN";
  r.GlueSource = "";
  r.GlueUpdatetime = 0;
  r.BroadcastIndex = 1;
  r.BroadcastTotal = 2;
  return r;
}

// ---------------------------------------------------------------- writing

TEST(DtoEncodeTest, ExactBytes) {
  // Sets four members out of twelve; the expected text still lists all twelve, as zero and empty
  // members are written rather than left out.
  RunReq run;
  run.JobID = 7;
  run.ExecutorHandler = "task.test";
  run.ExecutorTimeout = 30;
  run.LogID = 42;

  LogRes log;
  log.Code = 200;
  log.Content = {5, 2, "line <1>\n中", true};

  auto element = std::make_shared<callElement>();
  element->LogID = 7;
  element->LogDateTim = 42;
  element->ExecuteResult = std::make_shared<ExecuteResult>(ExecuteResult{500, "a&b"});
  auto bare = std::make_shared<callElement>();  // no ExecuteResult

  struct Row {
    const char* name;
    std::string got;
    std::string want;
  };
  const Row rows[] = {
      {"RunReq", Encode(run),
       R"({"jobId":7,"executorHandler":"task.test","executorParams":"",)"
       R"("executorBlockStrategy":"","executorTimeout":30,"logId":42,"logDateTime":0,)"
       R"("glueType":"","glueSource":"","glueUpdatetime":0,"broadcastIndex":0,)"
       R"("broadcastTotal":0})"},
      {"RunReq zero", Encode(RunReq{}),
       R"({"jobId":0,"executorHandler":"","executorParams":"","executorBlockStrategy":"",)"
       R"("executorTimeout":0,"logId":0,"logDateTime":0,"glueType":"","glueSource":"",)"
       R"("glueUpdatetime":0,"broadcastIndex":0,"broadcastTotal":0})"},
      {"killReq", Encode(killReq{-5}), R"({"jobId":-5})"},
      {"LogReq", Encode(LogReq{1, 7, 3}), R"({"logDateTim":1,"logId":7,"fromLineNum":3})"},
      {"LogRes", Encode(log),
       R"({"code":200,"msg":"","content":{"fromLineNum":5,"toLineNum":2,)"
       R"("logContent":"line \u003c1\u003e\n中","isEnd":true}})"},
      {"LogRes zero", Encode(LogRes{}),
       R"({"code":0,"msg":"","content":{"fromLineNum":0,"toLineNum":0,"logContent":"",)"
       R"("isEnd":false}})"},
      {"LogResContent", Encode(LogResContent{1, 2, "x", false}),
       R"({"fromLineNum":1,"toLineNum":2,"logContent":"x","isEnd":false})"},
      {"Registry", Encode(Registry{"EXECUTOR", "tarvo-jobs", "http://:9998"}),
       R"({"registryGroup":"EXECUTOR","registryKey":"tarvo-jobs",)"
       R"("registryValue":"http://:9998"})"},
      {"callElement", Encode(*element),
       R"({"logId":7,"logDateTim":42,"executeResult":{"code":500,"msg":"a\u0026b"}})"},
      {"callElement without result", Encode(*bare),
       R"({"logId":0,"logDateTim":0,"executeResult":null})"},
      {"call", Encode(call{element, nullptr}),
       R"([{"logId":7,"logDateTim":42,"executeResult":{"code":500,"msg":"a\u0026b"}},null])"},
      {"empty call", Encode(call{}), "[]"},
      {"ExecuteResult", Encode(ExecuteResult{200, "\xFF\x01"}),
       R"({"code":200,"msg":"\ufffd\u0001"})"},
      {"res", Encode(res{kMin, "Task kill err"}),
       R"({"code":-9223372036854775808,"msg":"Task kill err"})"},
      {"null", EncodeNull(), "null"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.got, row.want);
  }
}

// ---------------------------------------------------------------- round trips

template <class T>
void ExpectRoundTrip(const T& in) {
  // Encodes, decodes into a default record and compares twice: by value, and by encoding the copy
  // again. The second comparison also catches a lost member that operator== does not look at.
  const std::string body = Encode(in);
  SCOPED_TRACE(body);
  T out;
  const DecodeResult r = Decode(body, out);
  // ASSERT_TRUE leaves just this helper, so the caller goes on with its remaining records after a
  // failure.
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_FALSE(r.null);
  EXPECT_TRUE(out == in);
  EXPECT_EQ(Encode(out), body);
}

// Sends each record type through both directions, with the 64-bit extremes in the integers and one
// awkward text in the strings. That text includes a four-byte character and U+2028, a line
// separator that some JSON writers escape.
TEST(DtoRoundTripTest, AllRecords) {
  // Text that exercises every escape and raw UTF-8, but only valid UTF-8:
  // invalid bytes do not come back as they went.
  const std::string tricky = "q\"b\\ / <>& \n\r\t\b\f \x01\x1f 中文 \xF0\x9F\x98\x80 \xE2\x80\xA8";
  ExpectRoundTrip(FullRunReq());
  ExpectRoundTrip(RunReq{});
  ExpectRoundTrip(killReq{kMin});
  ExpectRoundTrip(killReq{kMax});
  ExpectRoundTrip(LogReq{kMin, kMax, -3});
  ExpectRoundTrip(LogResContent{1, kMax, tricky, true});
  ExpectRoundTrip(LogRes{500, tricky, {kMin, 0, "", false}});
  ExpectRoundTrip(Registry{"EXECUTOR", tricky, "http://127.0.0.1:9999"});
  ExpectRoundTrip(ExecuteResult{-1, tricky});
  ExpectRoundTrip(res{200, ""});
  ExpectRoundTrip(callElement{1, 2, std::make_shared<ExecuteResult>(ExecuteResult{3, tricky})});
  ExpectRoundTrip(callElement{1, 2, nullptr});

  // Lists are checked here rather than in ExpectRoundTrip because they need SameCall instead of
  // ==. The three elements are a full one, a null one and a default one without a result; the last
  // two must not be confused, since one comes back as a null pointer and the other as an element.
  const call list = {std::make_shared<callElement>(callElement{
                         7, 42, std::make_shared<ExecuteResult>(ExecuteResult{200, "ok"})}),
                     nullptr, std::make_shared<callElement>()};
  call out;
  const DecodeResult r = Decode(Encode(list), out);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_TRUE(SameCall(out, list));
  EXPECT_EQ(Encode(out), Encode(list));
}

// ---------------------------------------------------------------- reading

TEST(DtoDecodeTest, MatchesKeysWithoutRegardToCase) {
  struct Row {
    std::string body;
    int64_t job_id;
    std::string handler;
  };
  const Row rows[] = {
      {R"({"jobId":1,"executorHandler":"h"})", 1, "h"},
      {R"({"JOBID":2,"EXECUTORHANDLER":"H"})", 2, "H"},
      {R"({"jobid":3,"ExecutorHandler":"x"})", 3, "x"},
      {R"({"job\u0049d":4})", 4, ""},  // keys are decoded before matching
      // The later of two equal keys wins, whatever their case.
      {R"({"jobId":5,"jobId":6})", 6, ""},
      {R"({"jobId":5,"JOBID":6})", 6, ""},
      {R"({"JOBID":6,"jobId":5})", 5, ""},
      {R"({"executorHandler":"a","executorhandler":"b"})", 0, "b"},
      // Not the same key: skipped.
      {R"({"job_id":9,"jobId ":9,"jobIdx":9,"jobİd":9,"jobId\u0000":9})", 0, ""},
      {"{\"jobId\xFF\":9}", 0, ""},
      // Unknown members are skipped with whatever value they hold.
      {R"({"x":{"y":[1,{"z":null}],"w":"\u00e9"},"jobId":8,"q":[[]]})", 8, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    RunReq req;
    const DecodeResult r = Decode(row.body, req);
    EXPECT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(req.JobID, row.job_id);
    EXPECT_EQ(req.ExecutorHandler, row.handler);
  }
}

// RunReq reads "logDateTime" and LogReq reads "logDateTim", without the final e. The other
// spelling is an unknown member to each of them: it is skipped without an error, so the 42 is
// dropped and the field stays 0.
TEST(DtoDecodeTest, DateTimeKeysAreNotInterchangeable) {
  RunReq run;
  ASSERT_TRUE(Decode(R"({"logId":7,"logDateTim":42})", run).ok());
  EXPECT_EQ(run.LogID, 7);
  EXPECT_EQ(run.LogDateTime, 0);
  LogReq log;
  ASSERT_TRUE(Decode(R"({"logId":7,"logDateTime":42})", log).ok());
  EXPECT_EQ(log.LogID, 7);
  EXPECT_EQ(log.LogDateTim, 0);
}

// Errors of kind: the first is reported, the field keeps its value, the other
// members are read.
TEST(DtoDecodeTest, KindErrorsKeepTheOtherFields) {
  struct Row {
    std::string body;
    std::string error;
    LogReq want;
  };
  // The wanted record lists LogDateTim, LogID and FromLineNum in that order, so {0, 2, 0} means
  // logId 2. An empty error stands for success. 1.0 and 1e2 are refused although their values are
  // whole, because the number must be written as an integer. The limits of the 64-bit range are
  // accepted and the next number beyond each is an overflow. When 5 is followed by "x" under the
  // same key, the 5 stays. A long number is quoted up to 40 characters: of the hundred nines,
  // forty appear, followed by "...".
  const Row rows[] = {
      {R"({"fromLineNum":"5"})", "fromLineNum: expected an integer, found a string", {}},
      {R"({"fromLineNum":1.5})", "fromLineNum: number 1.5 is not an integer", {}},
      {R"({"fromLineNum":1.0,"logId":2})", "fromLineNum: number 1.0 is not an integer", {0, 2, 0}},
      {R"({"fromLineNum":1e2})", "fromLineNum: number 1e2 is not an integer", {}},
      {R"({"fromLineNum":3,"logId":"x"})", "logId: expected an integer, found a string", {0, 0, 3}},
      {R"({"logId":"x","fromLineNum":3})", "logId: expected an integer, found a string", {0, 0, 3}},
      {R"({"logId":true,"fromLineNum":[1],"logDateTim":4})",
       "logId: expected an integer, found a boolean",
       {4, 0, 0}},
      {R"({"logId":{"a":1},"fromLineNum":2})",
       "logId: expected an integer, found an object",
       {0, 0, 2}},
      {R"({"logId":[1,2],"fromLineNum":2})",
       "logId: expected an integer, found an array",
       {0, 0, 2}},
      {R"({"fromLineNum":5,"fromLineNum":"x"})",
       "fromLineNum: expected an integer, found a string",
       {0, 0, 5}},
      {R"({"fromLineNum":9223372036854775807})", "", {0, 0, kMax}},
      {R"({"fromLineNum":-9223372036854775808})", "", {0, 0, kMin}},
      {R"({"fromLineNum":9223372036854775808})",
       "fromLineNum: number 9223372036854775808 overflows a 64-bit integer",
       {}},
      {R"({"fromLineNum":-9223372036854775809,"logId":1})",
       "fromLineNum: number -9223372036854775809 overflows a 64-bit integer",
       {0, 1, 0}},
      {R"({"fromLineNum":-0})", "", {}},
      {R"({"fromLineNum":-3})", "", {0, 0, -3}},
      {R"({"fromLineNum":)" + std::string(100, '9') + "}",
       "fromLineNum: number " + std::string(40, '9') + "... overflows a 64-bit integer",
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    LogReq req;
    const DecodeResult r = Decode(row.body, req);
    if (row.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error;
    } else {
      // Checking the kind as well as the text keeps these apart from syntax errors, after which no
      // member would have been filled.
      EXPECT_EQ(r.kind, DecodeResult::kKind);
      EXPECT_EQ(r.error, row.error);
    }
    EXPECT_FALSE(r.null);
    EXPECT_EQ(req, row.want);
  }
}

TEST(DtoDecodeTest, KindErrorsOfEachFieldType) {
  struct Row {
    std::string body;
    std::string error;
    // The rows after the first give a good code ahead of the faulty member, so 200 shows that what
    // was read before the error is kept. The first row has its error in code itself and expects
    // the default 0.
    int64_t code = 200;
  };
  // An error inside the nested record is reported with its path, as in "content.isEnd". In the
  // third row the null msg is no error, so the first one reported is that of isEnd.
  const Row rows[] = {
      {R"({"code":"200","msg":"m","content":{"toLineNum":2}})",
       "code: expected an integer, found a string", 0},
      {R"({"code":200,"msg":5,"content":{"toLineNum":2}})",
       "msg: expected a string, found a number"},
      {R"({"code":200,"msg":null,"content":{"toLineNum":2,"isEnd":"true"}})",
       "content.isEnd: expected a boolean, found a string"},
      {R"({"code":200,"content":{"toLineNum":2,"isEnd":1}})",
       "content.isEnd: expected a boolean, found a number"},
      {R"({"code":200,"content":{"toLineNum":2,"logContent":false}})",
       "content.logContent: expected a string, found a boolean"},
      {R"({"code":200,"content":[{"toLineNum":2}]})",
       "content: expected an object, found an array"},
      {R"({"code":200,"content":"x"})", "content: expected an object, found a string"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    LogRes log;
    const DecodeResult r = Decode(row.body, log);
    EXPECT_EQ(r.kind, DecodeResult::kKind);
    EXPECT_EQ(r.error, row.error);
    EXPECT_EQ(log.Code, row.code);
  }

  // A quoted number is not converted: "12" leaves JobID at 0, while the handler and log id after
  // it are still read.
  RunReq run;
  const DecodeResult r = Decode(R"({"jobId":"12","executorHandler":"task.test","logId":42})", run);
  EXPECT_EQ(r.kind, DecodeResult::kKind);
  EXPECT_EQ(r.error, "jobId: expected an integer, found a string");
  EXPECT_EQ(run.JobID, 0);
  EXPECT_EQ(run.ExecutorHandler, "task.test");
  EXPECT_EQ(run.LogID, 42);
}

// A null member leaves its field alone, even as the later of two equal keys: jobId 5 followed by
// null stays 5. A null for the nested content is accepted in the same way.
TEST(DtoDecodeTest, NullMembersAndNullBodies) {
  RunReq run;
  DecodeResult r = Decode(
      R"({"jobId":5,"jobId":null,"executorHandler":"h","executorHandler":null,"glueType":null})",
      run);
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(run.JobID, 5);
  EXPECT_EQ(run.ExecutorHandler, "h");

  LogRes log;
  ASSERT_TRUE(Decode(R"({"code":1,"content":null})", log).ok());
  EXPECT_EQ(log.Code, 1);

  // A body that is null yields no record: the output is not touched.
  for (const char* body : {"null", " \r\n\tnull \n"}) {
    SCOPED_TRACE(body);
    // Starts from a filled record, since a write to a default one could go unseen.
    RunReq kept = FullRunReq();
    r = Decode(body, kept);
    EXPECT_TRUE(r.ok()) << r.error;
    EXPECT_TRUE(r.null);
    EXPECT_EQ(kept, FullRunReq());
    call list;
    r = Decode(body, list);
    EXPECT_TRUE(r.ok() && r.null);
  }
  // Text after the null makes the whole body a syntax error, and the null flag must not be left
  // set by the part that was read.
  r = Decode("null x", run);
  EXPECT_EQ(r.kind, DecodeResult::kSyntax);
  EXPECT_FALSE(r.null);
}

// A syntax error anywhere, or a whole body of the wrong kind, fills nothing.
TEST(DtoDecodeTest, RefusedBodiesFillNothing) {
  struct Row {
    std::string body;
    DecodeResult::Kind kind;
    std::string error;
  };
  // Offsets count bytes from 0: {"jobId":5} takes 0 to 10, so the x after the space is at 12.
  // Syntax errors win over errors of kind, wherever they are: the body with "jobId":"12" is
  // reported for the 1 after the leading zero at offset 23, and "[1," for its missing end, not for
  // being an array.
  const Row rows[] = {
      {"", DecodeResult::kSyntax, "unexpected end of input"},
      {"   ", DecodeResult::kSyntax, "unexpected end of input"},
      {R"({"jobId":5,"executorHandler":"h")", DecodeResult::kSyntax, "unexpected end of input"},
      {R"({"jobId":5} x)", DecodeResult::kSyntax, "invalid character 'x' at offset 12"},
      {R"({"jobId":5}{})", DecodeResult::kSyntax, "invalid character '{' at offset 11"},
      {R"({"jobId":5,})", DecodeResult::kSyntax, "invalid character '}' at offset 11"},
      {R"({"jobId":"12","logId":01})", DecodeResult::kSyntax, "invalid character '1' at offset 23"},
      {R"({"jobId":5,"x":[1,}]})", DecodeResult::kSyntax, "invalid character '}' at offset 18"},
      {R"({"jobId":5,"executorHandler":"a)"
       "\x01"
       R"("})",
       DecodeResult::kSyntax, "invalid character '\\x01' at offset 31"},
      {"[]", DecodeResult::kKind, "expected an object, found an array"},
      {"[{\"jobId\":5}]", DecodeResult::kKind, "expected an object, found an array"},
      {R"("jobId")", DecodeResult::kKind, "expected an object, found a string"},
      {"12", DecodeResult::kKind, "expected an object, found a number"},
      {"true", DecodeResult::kKind, "expected an object, found a boolean"},
      {"[1,", DecodeResult::kSyntax, "unexpected end of input"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    RunReq req;
    const DecodeResult r = Decode(row.body, req);
    EXPECT_EQ(r.kind, row.kind);
    EXPECT_EQ(r.error, row.error);
    EXPECT_FALSE(r.null);
    // Several of these bodies hold a good jobId 5 ahead of the error; it must not reach the record
    // either.
    EXPECT_EQ(req, RunReq{});
  }
}

TEST(DtoDecodeTest, Strings) {
  const std::string fffd = "\xEF\xBF\xBD";
  RunReq run;
  const DecodeResult r = Decode(
      "{\"executorHandler\":\"task\\u002etest\",\"executorParams\":\"a\xFF\\ud800b\\udc00\","
      "\"glueSource\":\"中文 \\ud83d\\ude00 \\n\\\"\"}",
      run);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(run.ExecutorHandler, "task.test");
  EXPECT_EQ(run.ExecutorParams, "a" + fffd + fffd + "b" + fffd);
  EXPECT_EQ(run.GlueSource, "中文 \xF0\x9F\x98\x80 \n\"");
}

// The msg of res and ExecuteResult takes a value of any kind, unlike that of LogRes, which refuses
// a number. A string is decoded; anything else but null is kept as its source text, so 12.5e3 is
// not rewritten and an object keeps its inner spaces, though not those around it.
TEST(DtoDecodeTest, AnyValueMessages) {
  struct Row {
    std::string msg_json;
    std::string msg;
  };
  const Row rows[] = {
      {R"("text \u0041")", "text A"},
      {R"("")", ""},
      {"12.5e3", "12.5e3"},
      {"-0", "-0"},
      {"true", "true"},
      {R"( { "a" : [1, 2] , "b":null} )", R"({ "a" : [1, 2] , "b":null})"},
      {"[]", "[]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.msg_json);
    res r1;
    DecodeResult r = Decode(R"({"code":500,"msg":)" + row.msg_json + "}", r1);
    EXPECT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r1.Code, 500);
    EXPECT_EQ(r1.Msg, row.msg);
    ExecuteResult r2;
    // Here msg comes first, so reading code as 7 shows that the reader goes on at the right place
    // after a value kept as text.
    r = Decode(R"({"msg":)" + row.msg_json + R"(,"code":7})", r2);
    EXPECT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r2.Msg, row.msg);
    EXPECT_EQ(r2.Code, 7);
  }
  res kept;
  // Null is the exception to keeping the source text: it leaves "m" in place instead of storing
  // "null".
  ASSERT_TRUE(Decode(R"({"msg":"m","msg":null})", kept).ok());
  EXPECT_EQ(kept.Msg, "m");
  // A malformed value is still a syntax error.
  EXPECT_EQ(Decode(R"({"msg":[1,}})", kept).kind, DecodeResult::kSyntax);
}

// A null in the list takes a slot of its own, so positions match the body. The third element shows
// that keys inside list elements are matched without regard to case too.
TEST(DtoDecodeTest, CallLists) {
  call list;
  DecodeResult r =
      Decode(R"([{"logId":1,"logDateTim":2,"executeResult":{"code":200,"msg":"ok"}},null,)"
             R"({"LOGID":3,"executeResult":null}])",
             list);
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_EQ(list.size(), 3u);
  ASSERT_NE(list[0], nullptr);
  EXPECT_EQ(list[0]->LogID, 1);
  EXPECT_EQ(list[0]->LogDateTim, 2);
  ASSERT_NE(list[0]->ExecuteResult, nullptr);
  EXPECT_EQ(list[0]->ExecuteResult->Code, 200);
  EXPECT_EQ(list[0]->ExecuteResult->Msg, "ok");
  EXPECT_EQ(list[1], nullptr);
  ASSERT_NE(list[2], nullptr);
  EXPECT_EQ(list[2]->LogID, 3);
  EXPECT_EQ(list[2]->ExecuteResult, nullptr);

  struct Row {
    std::string body;
    DecodeResult::Kind kind;
    std::string error;
    size_t size;
  };
  // The size column tells how far the list was filled. After an error of kind the faulty element
  // still has its slot, so [1,{"logId":1}] gives 2; after a syntax error the list stays empty,
  // even though a good {} came first. Paths start with the element's index, counted from 0.
  const Row rows[] = {
      {"[]", DecodeResult::kOk, "", 0},
      {R"({"logId":1})", DecodeResult::kKind, "expected an array, found an object", 0},
      {R"([1,{"logId":1}])", DecodeResult::kKind, "[0]: expected an object, found a number", 2},
      {R"([{},{"executeResult":{"code":"x"}}])", DecodeResult::kKind,
       "[1].executeResult.code: expected an integer, found a string", 2},
      {R"([{"executeResult":[]}])", DecodeResult::kKind,
       "[0].executeResult: expected an object, found an array", 1},
      {R"([{}, {])", DecodeResult::kSyntax, "invalid character ']' at offset 6", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    call got;
    r = Decode(row.body, got);
    EXPECT_EQ(r.kind, row.kind);
    EXPECT_EQ(r.error, row.error);
    EXPECT_EQ(got.size(), row.size);
  }

  // A repeated nested object is merged into the record made by the first.
  callElement element;
  r = Decode(R"({"executeResult":{"code":1,"msg":"a"},"executeResult":{"msg":"b"}})", element);
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_NE(element.ExecuteResult, nullptr);
  // The second object has no code, so the 1 from the first one remains while msg is replaced.
  EXPECT_EQ(element.ExecuteResult->Code, 1);
  EXPECT_EQ(element.ExecuteResult->Msg, "b");
}

TEST(DtoDecodeTest, DeepBodiesAreSyntaxErrors) {
  RunReq run;
  DecodeResult r = Decode(std::string(100000, '['), run);
  EXPECT_EQ(r.kind, DecodeResult::kSyntax);
  // Brackets at offsets 0 to 9999 open the 10000 permitted levels; the one at offset 10000 is too
  // many.
  EXPECT_EQ(r.error, "nesting deeper than 10000 levels at offset 10000");

  r = Decode(R"({"jobId":1,"x":)" + std::string(100000, '['), run);
  EXPECT_EQ(r.kind, DecodeResult::kSyntax);
  // The text before the brackets is 15 bytes long and its object is the first level. That leaves
  // room for 9999 brackets, at offsets 15 to 10013, and the next one is refused. The jobId read
  // before it does not reach the record.
  EXPECT_EQ(r.error, "nesting deeper than 10000 levels at offset 10014");
  EXPECT_EQ(run, RunReq{});

  res msg;
  // 5000 arrays inside one object stay below the limit, and the kept text has both halves: 5000
  // opening and 5000 closing brackets.
  r = Decode(R"({"msg":)" + std::string(5000, '[') + std::string(5000, ']') + "}", msg);
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(msg.Msg.size(), 10000u);

  call list;
  // An object cannot begin with another brace, so this is malformed long before the depth limit;
  // just the kind is checked, not the message.
  r = Decode("[" + std::string(100000, '{'), list);
  EXPECT_EQ(r.kind, DecodeResult::kSyntax);
}

// Every corpus file through the record reader: it refuses as syntax errors
// exactly what the validator refuses.
TEST(DtoDecodeTest, AgreesWithTheValidatorOnTheCorpus) {
#ifndef ORVANE_JSON_SUITE_DIR
  GTEST_SKIP() << "ORVANE_JSON_SUITE_DIR is not defined";
#else
  const std::filesystem::path dir = ORVANE_JSON_SUITE_DIR;
  std::error_code ec;
  // A missing corpus folder skips the test instead of failing it, so a checkout without the files
  // can still run the rest.
  if (!std::filesystem::is_directory(dir, ec)) GTEST_SKIP() << dir << " is absent";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    // istreambuf_iterator hands over the bytes as they are, without skipping white space, so both
    // readers see exactly what the file holds.
    const std::string body{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    SCOPED_TRACE(entry.path().filename().string());
    const bool valid = json::Validate(body).ok();
    res r;
    // A valid document of the wrong shape gives an error of kind, which counts as agreement here.
    // The three targets take different routes through the reader: a flat record whose msg accepts
    // any value, a list, and a record with a nested one.
    EXPECT_EQ(Decode(body, r).kind == DecodeResult::kSyntax, !valid);
    call list;
    EXPECT_EQ(Decode(body, list).kind == DecodeResult::kSyntax, !valid);
    LogRes log;
    EXPECT_EQ(Decode(body, log).kind == DecodeResult::kSyntax, !valid);
  }
#endif
}

// ---------------------------------------------------------------- printed forms

TEST(DtoFormatTest, PrintedForms) {
  RunReq run;
  run.JobID = 7;
  run.ExecutorHandler = "task.test";
  run.ExecutorTimeout = 30;
  run.LogID = 42;
  LogRes log{500, "bad", {5, 2, "a b", true}};

  struct Row {
    std::string got;
    std::string want;
  };
  // Members are separated by single spaces and an empty string prints as nothing, so the two empty
  // strings between task.test and 30 show up as three spaces in a row. The nested content is
  // printed in braces without the & that the outer record has.
  const Row rows[] = {
      {Printed(run, false), "&{7 task.test   30 42 0   0 0 0}"},
      {Printed(run, true),
       "&{JobID:7 ExecutorHandler:task.test ExecutorParams: ExecutorBlockStrategy: "
       "ExecutorTimeout:30 LogID:42 LogDateTime:0 GlueType: GlueSource: GlueUpdatetime:0 "
       "BroadcastIndex:0 BroadcastTotal:0}"},
      {Printed(LogReq{0, 7, 1}, true), "&{LogDateTim:0 LogID:7 FromLineNum:1}"},
      {Printed(LogReq{0, 7, 1}, false), "&{0 7 1}"},
      {Printed(LogReq{kMin, -1, kMax}, false), "&{-9223372036854775808 -1 9223372036854775807}"},
      {Printed(log, false), "&{500 bad {5 2 a b true}}"},
      {Printed(log, true),
       "&{Code:500 Msg:bad Content:{FromLineNum:5 ToLineNum:2 LogContent:a b IsEnd:true}}"},
      {Printed(LogResContent{}, false), "&{0 0  false}"},
      {Printed(Registry{"EXECUTOR", "tarvo-jobs", "http://:9998"}, false),
       "&{EXECUTOR tarvo-jobs http://:9998}"},
      {Printed(Registry{"EXECUTOR", "k", "v"}, true),
       "&{RegistryGroup:EXECUTOR RegistryKey:k RegistryValue:v}"},
      {Printed(killReq{-3}, true), "&{JobID:-3}"},
      {Printed(killReq{}, false), "&{0}"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.got, row.want);
  }
  std::string out = "prefix ";
  FormatValue(out, killReq{1}, false);
  EXPECT_EQ(out, "prefix &{1}");  // appends
}

}  // namespace
}  // namespace internal
}  // namespace orvane
