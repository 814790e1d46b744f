#include "wire/dto.h"

#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "wire/json.h"

// Each record is described once, by a table of its fields in declared order
// (JSON key, field name, type, member). The writer, the reader and the
// printed form all walk that table, so a key or an order cannot drift apart
// between them. The reader parses straight into the record: no tree is built.

namespace orvane {
namespace internal {
namespace {

using json::Kind;
using json::Reader;

// The way from the body to the value being read, for error texts such as
// "content.fromLineNum: ..." or "[0].executeResult.code: ...". Lives on the
// stack of the reading functions; the text is built only for an error.
struct Path {
  const Path* parent;
  std::string_view key;  // empty for an array element
  size_t index;          // for an array element
};

void AppendPath(std::string& out, const Path* path) {
  if (path == nullptr) return;
  AppendPath(out, path->parent);  // as deep as the records nest: three levels at most
  if (path->key.empty()) {
    out += '[';
    out += std::to_string(path->index);
    out += ']';
  } else {
    if (path->parent != nullptr) out += '.';
    out += path->key;
  }
}

struct DecodeContext {
  explicit DecodeContext(std::string_view body) : reader(body) {}

  // Keeps the first error of kind; reading goes on either way.
  void KindError(const Path* path, std::string_view what) {
    if (has_kind_error) return;
    has_kind_error = true;
    AppendPath(kind_error, path);
    if (!kind_error.empty()) kind_error += ": ";
    kind_error += what;
  }
  // Records "expected <expected>, found <found>" and skips the value.
  void WrongKind(const Path* path, std::string_view expected, Kind found) {
    if (!has_kind_error) {
      std::string what = "expected ";
      what += expected;
      what += ", found ";
      what += json::KindName(found);
      KindError(path, what);
    }
    reader.SkipValue();
  }

  Reader reader;
  bool has_kind_error = false;
  std::string kind_error;
};

// ---------------------------------------------------------------- values
//
// One overload per field type: written, printed and read. Reading is called
// for a value that is not null (a null member leaves its field as it was).

void EncodeValue(std::string& out, int64_t v);
void EncodeValue(std::string& out, const std::string& v);
void EncodeValue(std::string& out, bool v);
void EncodeValue(std::string& out, const LogResContent& v);
void EncodeValue(std::string& out, const std::shared_ptr<ExecuteResult>& v);

// An upper bound of the written size when no escapes are needed: enough to
// reserve the output once in the common case.
size_t SizeHint(int64_t v);
size_t SizeHint(const std::string& v);
size_t SizeHint(bool v);
size_t SizeHint(const LogResContent& v);
size_t SizeHint(const std::shared_ptr<ExecuteResult>& v);

void PrintValue(std::string& out, int64_t v, bool plus);
void PrintValue(std::string& out, const std::string& v, bool plus);
void PrintValue(std::string& out, bool v, bool plus);
void PrintValue(std::string& out, const LogResContent& v, bool plus);
void PrintValue(std::string& out, const std::shared_ptr<ExecuteResult>& v, bool plus);

void DecodeValue(DecodeContext& ctx, int64_t& v, Kind kind, const Path* path);
void DecodeValue(DecodeContext& ctx, std::string& v, Kind kind, const Path* path);
void DecodeValue(DecodeContext& ctx, bool& v, Kind kind, const Path* path);
void DecodeValue(DecodeContext& ctx, LogResContent& v, Kind kind, const Path* path);
void DecodeValue(DecodeContext& ctx, std::shared_ptr<ExecuteResult>& v, Kind kind,
                 const Path* path);
// An any-value field: a string is stored decoded, any other value as its
// JSON text.
void DecodeAnyValue(DecodeContext& ctx, std::string& v, Kind kind, const Path* path);

// ---------------------------------------------------------------- fields

template <class T>
struct Field {
  std::string_view key;   // JSON key
  std::string_view name;  // field name, for the "%+v" form
  void (*encode)(std::string& out, const T& rec);
  size_t (*size_hint)(const T& rec);
  void (*print)(std::string& out, const T& rec, bool plus);
  void (*decode)(DecodeContext& ctx, T& rec, Kind kind, const Path* path);
};

template <class M>
struct MemberTraits;
template <class T, class V>
struct MemberTraits<V T::*> {
  using Record = T;
};
template <auto M>
using RecordOf = typename MemberTraits<decltype(M)>::Record;

// The field held by member M, its type told by the member's own type.
template <auto M>
constexpr Field<RecordOf<M>> MakeField(std::string_view key, std::string_view name) {
  using T = RecordOf<M>;
  return {key,
          name,
          [](std::string& out, const T& rec) { EncodeValue(out, rec.*M); },
          [](const T& rec) { return SizeHint(rec.*M); },
          [](std::string& out, const T& rec, bool plus) { PrintValue(out, rec.*M, plus); },
          [](DecodeContext& ctx, T& rec, Kind kind, const Path* path) {
            DecodeValue(ctx, rec.*M, kind, path);
          }};
}

// An any-value field held as text.
template <auto M>
constexpr Field<RecordOf<M>> MakeAnyField(std::string_view key, std::string_view name) {
  using T = RecordOf<M>;
  Field<T> f = MakeField<M>(key, name);
  f.decode = [](DecodeContext& ctx, T& rec, Kind kind, const Path* path) {
    DecodeAnyValue(ctx, rec.*M, kind, path);
  };
  return f;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The field for a member key: the exactly equal key first, else one equal
// without regard to ASCII letter case (letters outside ASCII are not folded).
template <class T, size_t N>
const Field<T>* MatchField(const Field<T> (&fields)[N], std::string_view key) {
  for (const Field<T>& f : fields) {
    if (f.key == key) return &f;
  }
  for (const Field<T>& f : fields) {
    if (EqualsIgnoringAsciiCase(f.key, key)) return &f;
  }
  return nullptr;
}

// ---------------------------------------------------------------- records

template <class T>
struct Schema;  // specialised below with `static constexpr Field<T> kFields[]`

template <class T>
void EncodeObject(std::string& out, const T& rec) {
  out += '{';
  bool first = true;
  for (const Field<T>& f : Schema<T>::kFields) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += f.key;  // ASCII keys: nothing to escape
    out += "\":";
    f.encode(out, rec);
  }
  out += '}';
}

template <class T>
size_t ObjectSizeHint(const T& rec) {
  size_t n = 2;
  for (const Field<T>& f : Schema<T>::kFields) n += f.key.size() + 4 + f.size_hint(rec);
  return n;
}

template <class T>
void PrintObject(std::string& out, const T& rec, bool plus) {
  out += '{';
  bool first = true;
  for (const Field<T>& f : Schema<T>::kFields) {
    if (!first) out += ' ';
    first = false;
    if (plus) {
      out += f.name;
      out += ':';
    }
    f.print(out, rec, plus);
  }
  out += '}';
}

// Reads the members of an object into `rec`. REQUIRES: the reader is at '{'.
// A key that occurs twice is simply read twice, so the later value wins; a
// nested object read twice is merged, member by member.
template <class T>
void DecodeObject(DecodeContext& ctx, T& rec, const Path* parent) {
  Reader& r = ctx.reader;
  if (!r.BeginObject()) return;
  constexpr auto& fields = Schema<T>::kFields;
  constexpr size_t kCount = std::size(fields);
  size_t next = 0;  // bodies mostly list the fields in declared order: try that one first
  std::string_view key;
  while (r.NextMember(&key)) {
    const Field<T>* f =
        next < kCount && fields[next].key == key ? &fields[next] : MatchField(fields, key);
    if (f != nullptr) next = static_cast<size_t>(f - fields) + 1;
    if (f == nullptr) {
      if (!r.SkipValue()) return;
      continue;
    }
    Kind kind;
    if (!r.PeekKind(&kind)) return;
    if (kind == Kind::kNull) {
      if (!r.ReadNull()) return;
      continue;
    }
    const Path path{parent, f->key, 0};
    f->decode(ctx, rec, kind, &path);
    if (r.failed()) return;
  }
}

DecodeResult SyntaxError(const Reader& r) {
  DecodeResult result;
  result.kind = DecodeResult::kSyntax;
  result.error = r.error();
  return result;
}

// Reads a body that holds one value of the kind `expected`. `read` reads that
// value into a fresh T; `out` is replaced only when the body is well formed
// and of the right kind.
template <class T, class ReadFn>
DecodeResult DecodeBody(std::string_view body, T& out, Kind expected, ReadFn read) {
  DecodeContext ctx(body);
  Reader& r = ctx.reader;
  DecodeResult result;
  Kind kind;
  if (!r.PeekKind(&kind)) return SyntaxError(r);
  if (kind == Kind::kNull) {
    if (!r.ReadNull() || !r.Finish()) return SyntaxError(r);
    result.null = true;
    return result;
  }
  if (kind != expected) {
    if (!r.SkipValue() || !r.Finish()) return SyntaxError(r);
    result.kind = DecodeResult::kKind;
    result.error = "expected ";
    result.error += json::KindName(expected);
    result.error += ", found ";
    result.error += json::KindName(kind);
    return result;
  }
  T fresh{};
  read(ctx, fresh);
  if (r.failed() || !r.Finish()) return SyntaxError(r);
  out = std::move(fresh);
  if (ctx.has_kind_error) {
    result.kind = DecodeResult::kKind;
    result.error = std::move(ctx.kind_error);
  }
  return result;
}

template <class T>
DecodeResult DecodeRecord(std::string_view body, T& out) {
  return DecodeBody(body, out, Kind::kObject,
                    [](DecodeContext& ctx, T& rec) { DecodeObject(ctx, rec, nullptr); });
}

template <class T>
std::string EncodeRecord(const T& rec) {
  std::string out;
  out.reserve(ObjectSizeHint(rec));
  EncodeObject(out, rec);
  return out;
}

template <class T>
void PrintRecord(std::string& out, const T& v, bool plus) {
  out += '&';
  PrintObject(out, v, plus);
}

// ---------------------------------------------------------------- scalar values

void EncodeValue(std::string& out, int64_t v) { json::AppendInt(out, v); }
void EncodeValue(std::string& out, const std::string& v) { json::AppendString(out, v); }
void EncodeValue(std::string& out, bool v) { json::AppendBool(out, v); }

size_t SizeHint(int64_t /*v*/) { return 20; }
size_t SizeHint(const std::string& v) { return v.size() + 2; }
size_t SizeHint(bool /*v*/) { return 5; }

void PrintValue(std::string& out, int64_t v, bool /*plus*/) { json::AppendInt(out, v); }
void PrintValue(std::string& out, const std::string& v, bool /*plus*/) { out += v; }
void PrintValue(std::string& out, bool v, bool /*plus*/) { json::AppendBool(out, v); }

// A number token for an error text, cut short when very long.
std::string ShortNumber(std::string_view number) {
  constexpr size_t kMax = 40;
  if (number.size() <= kMax) return std::string(number);
  return std::string(number.substr(0, kMax)) + "...";
}

void DecodeValue(DecodeContext& ctx, int64_t& v, Kind kind, const Path* path) {
  if (kind != Kind::kNumber) return ctx.WrongKind(path, "an integer", kind);
  std::string_view number;
  json::IntResult result;
  if (!ctx.reader.ReadInt64(&v, &result, &number) || ctx.has_kind_error) return;
  switch (result) {
    case json::IntResult::kOk:
      break;
    case json::IntResult::kNotInteger:
      ctx.KindError(path, "number " + ShortNumber(number) + " is not an integer");
      break;
    case json::IntResult::kOverflow:
      ctx.KindError(path, "number " + ShortNumber(number) + " overflows a 64-bit integer");
      break;
  }
}

void DecodeValue(DecodeContext& ctx, std::string& v, Kind kind, const Path* path) {
  if (kind != Kind::kString) return ctx.WrongKind(path, "a string", kind);
  ctx.reader.ReadString(&v);
}

void DecodeValue(DecodeContext& ctx, bool& v, Kind kind, const Path* path) {
  if (kind != Kind::kBool) return ctx.WrongKind(path, "a boolean", kind);
  ctx.reader.ReadBool(&v);
}

void DecodeAnyValue(DecodeContext& ctx, std::string& v, Kind kind, const Path* /*path*/) {
  if (kind == Kind::kString) {
    ctx.reader.ReadString(&v);
    return;
  }
  std::string_view raw;
  if (ctx.reader.SkipValue(&raw)) v.assign(raw);
}

// ---------------------------------------------------------------- the records

template <>
struct Schema<RunReq> {
  static constexpr Field<RunReq> kFields[] = {
      MakeField<&RunReq::JobID>("jobId", "JobID"),
      MakeField<&RunReq::ExecutorHandler>("executorHandler", "ExecutorHandler"),
      MakeField<&RunReq::ExecutorParams>("executorParams", "ExecutorParams"),
      MakeField<&RunReq::ExecutorBlockStrategy>("executorBlockStrategy", "ExecutorBlockStrategy"),
      MakeField<&RunReq::ExecutorTimeout>("executorTimeout", "ExecutorTimeout"),
      MakeField<&RunReq::LogID>("logId", "LogID"),
      MakeField<&RunReq::LogDateTime>("logDateTime", "LogDateTime"),
      MakeField<&RunReq::GlueType>("glueType", "GlueType"),
      MakeField<&RunReq::GlueSource>("glueSource", "GlueSource"),
      MakeField<&RunReq::GlueUpdatetime>("glueUpdatetime", "GlueUpdatetime"),
      MakeField<&RunReq::BroadcastIndex>("broadcastIndex", "BroadcastIndex"),
      MakeField<&RunReq::BroadcastTotal>("broadcastTotal", "BroadcastTotal"),
  };
};

template <>
struct Schema<killReq> {
  static constexpr Field<killReq> kFields[] = {
      MakeField<&killReq::JobID>("jobId", "JobID"),
  };
};

template <>
struct Schema<LogReq> {
  static constexpr Field<LogReq> kFields[] = {
      MakeField<&LogReq::LogDateTim>("logDateTim", "LogDateTim"),
      MakeField<&LogReq::LogID>("logId", "LogID"),
      MakeField<&LogReq::FromLineNum>("fromLineNum", "FromLineNum"),
  };
};

template <>
struct Schema<LogResContent> {
  static constexpr Field<LogResContent> kFields[] = {
      MakeField<&LogResContent::FromLineNum>("fromLineNum", "FromLineNum"),
      MakeField<&LogResContent::ToLineNum>("toLineNum", "ToLineNum"),
      MakeField<&LogResContent::LogContent>("logContent", "LogContent"),
      MakeField<&LogResContent::IsEnd>("isEnd", "IsEnd"),
  };
};

template <>
struct Schema<Registry> {
  static constexpr Field<Registry> kFields[] = {
      MakeField<&Registry::RegistryGroup>("registryGroup", "RegistryGroup"),
      MakeField<&Registry::RegistryKey>("registryKey", "RegistryKey"),
      MakeField<&Registry::RegistryValue>("registryValue", "RegistryValue"),
  };
};

template <>
struct Schema<ExecuteResult> {
  static constexpr Field<ExecuteResult> kFields[] = {
      MakeField<&ExecuteResult::Code>("code", "Code"),
      MakeAnyField<&ExecuteResult::Msg>("msg", "Msg"),
  };
};

// ---------------------------------------------------------------- nested values

// LogRes.Content: held by value, printed as "{...}".
void EncodeValue(std::string& out, const LogResContent& v) { EncodeObject(out, v); }
size_t SizeHint(const LogResContent& v) { return ObjectSizeHint(v); }
void PrintValue(std::string& out, const LogResContent& v, bool plus) { PrintObject(out, v, plus); }
void DecodeValue(DecodeContext& ctx, LogResContent& v, Kind kind, const Path* path) {
  if (kind != Kind::kObject) return ctx.WrongKind(path, "an object", kind);
  DecodeObject(ctx, v, path);
}

// callElement.ExecuteResult: a shared reference, written null and printed
// <nil> when absent. Reading an object makes the record if there is none yet.
void EncodeValue(std::string& out, const std::shared_ptr<ExecuteResult>& v) {
  if (v == nullptr) {
    out += "null";
  } else {
    EncodeObject(out, *v);
  }
}
size_t SizeHint(const std::shared_ptr<ExecuteResult>& v) {
  return v == nullptr ? 4 : ObjectSizeHint(*v);
}
void PrintValue(std::string& out, const std::shared_ptr<ExecuteResult>& v, bool plus) {
  if (v == nullptr) {
    out += "<nil>";
  } else {
    PrintRecord(out, *v, plus);
  }
}
void DecodeValue(DecodeContext& ctx, std::shared_ptr<ExecuteResult>& v, Kind kind,
                 const Path* path) {
  if (kind != Kind::kObject) return ctx.WrongKind(path, "an object", kind);
  if (v == nullptr) v = std::make_shared<ExecuteResult>();
  DecodeObject(ctx, *v, path);
}

template <>
struct Schema<LogRes> {
  static constexpr Field<LogRes> kFields[] = {
      MakeField<&LogRes::Code>("code", "Code"),
      MakeField<&LogRes::Msg>("msg", "Msg"),
      MakeField<&LogRes::Content>("content", "Content"),
  };
};

template <>
struct Schema<callElement> {
  static constexpr Field<callElement> kFields[] = {
      MakeField<&callElement::LogID>("logId", "LogID"),
      MakeField<&callElement::LogDateTim>("logDateTim", "LogDateTim"),
      MakeField<&callElement::ExecuteResult>("executeResult", "ExecuteResult"),
  };
};

template <>
struct Schema<res> {
  static constexpr Field<res> kFields[] = {
      MakeField<&res::Code>("code", "Code"),
      MakeAnyField<&res::Msg>("msg", "Msg"),
  };
};

}  // namespace

// ---------------------------------------------------------------- Encode

std::string Encode(const RunReq& v) { return EncodeRecord(v); }
std::string Encode(const killReq& v) { return EncodeRecord(v); }
std::string Encode(const LogReq& v) { return EncodeRecord(v); }
std::string Encode(const LogRes& v) { return EncodeRecord(v); }
std::string Encode(const LogResContent& v) { return EncodeRecord(v); }
std::string Encode(const Registry& v) { return EncodeRecord(v); }
std::string Encode(const callElement& v) { return EncodeRecord(v); }
std::string Encode(const ExecuteResult& v) { return EncodeRecord(v); }
std::string Encode(const res& v) { return EncodeRecord(v); }

std::string Encode(const call& v) {
  size_t size = 2;
  for (const auto& element : v) size += 1 + (element == nullptr ? 4 : ObjectSizeHint(*element));
  std::string out;
  out.reserve(size);
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i != 0) out += ',';
    if (v[i] == nullptr) {
      out += "null";
    } else {
      EncodeObject(out, *v[i]);
    }
  }
  out += ']';
  return out;
}

// ---------------------------------------------------------------- Decode

DecodeResult Decode(std::string_view body, RunReq& out) { return DecodeRecord(body, out); }
DecodeResult Decode(std::string_view body, killReq& out) { return DecodeRecord(body, out); }
DecodeResult Decode(std::string_view body, LogReq& out) { return DecodeRecord(body, out); }
DecodeResult Decode(std::string_view body, LogRes& out) { return DecodeRecord(body, out); }
DecodeResult Decode(std::string_view body, LogResContent& out) { return DecodeRecord(body, out); }
DecodeResult Decode(std::string_view body, Registry& out) { return DecodeRecord(body, out); }
DecodeResult Decode(std::string_view body, callElement& out) { return DecodeRecord(body, out); }
DecodeResult Decode(std::string_view body, ExecuteResult& out) { return DecodeRecord(body, out); }
DecodeResult Decode(std::string_view body, res& out) { return DecodeRecord(body, out); }

// Each element is an object (read into a new callElement), or null (an absent
// element). An element of another kind is an error of kind and is kept as
// an absent element, so the positions of the others do not shift.
DecodeResult Decode(std::string_view body, call& out) {
  return DecodeBody(body, out, Kind::kArray, [](DecodeContext& ctx, call& list) {
    Reader& r = ctx.reader;
    if (!r.BeginArray()) return;
    for (size_t i = 0; r.NextElement(); ++i) {
      const Path path{nullptr, {}, i};
      Kind kind;
      if (!r.PeekKind(&kind)) return;
      if (kind == Kind::kObject) {
        auto element = std::make_shared<callElement>();
        DecodeObject(ctx, *element, &path);
        list.push_back(std::move(element));
      } else {
        if (kind == Kind::kNull) {
          r.ReadNull();
        } else {
          ctx.WrongKind(&path, "an object", kind);
        }
        list.push_back(nullptr);
      }
      if (r.failed()) return;
    }
  });
}

// ---------------------------------------------------------------- printed forms

void FormatValue(std::string& out, const killReq& v, bool plus) { PrintRecord(out, v, plus); }
void FormatValue(std::string& out, const Registry& v, bool plus) { PrintRecord(out, v, plus); }

}  // namespace internal

void FormatValue(std::string& out, const RunReq& v, bool plus) {
  internal::PrintRecord(out, v, plus);
}
void FormatValue(std::string& out, const LogReq& v, bool plus) {
  internal::PrintRecord(out, v, plus);
}
void FormatValue(std::string& out, const LogResContent& v, bool plus) {
  internal::PrintRecord(out, v, plus);
}
void FormatValue(std::string& out, const LogRes& v, bool plus) {
  internal::PrintRecord(out, v, plus);
}

}  // namespace orvane
