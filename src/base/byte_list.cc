#include "base/byte_list.h"

#include <limits.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/console.h"

namespace orvane::internal {

std::string ByteList(std::string_view bytes) {
  std::string out;
  out.reserve(2 + bytes.size() * 4);
  out += '[';
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ' ';
    char buf[4];
    const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned char>(bytes[i]));
    out.append(buf, r.ptr);
  }
  out += ']';
  return out;
}

void PrintByteListLine(std::string_view prefix, std::string_view bytes) {
  // At most 4 bytes of text per byte of body. A line that fits one whole
  // write is built here and written at once; a longer one goes out in
  // pieces as the piece fills, no other line starting meanwhile.
  char piece[1 << 16];
  size_t used = 0;
  std::optional<LongLine> whole;
  if (prefix.size() + 4 * bytes.size() + 2 > PIPE_BUF) {
    whole.emplace(stdout);
    whole->Write(prefix);
  } else {
    std::memcpy(piece, prefix.data(), prefix.size());
    used = prefix.size();
  }
  piece[used++] = '[';
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (used + 4 > sizeof piece) {
      whole->Write({piece, used});
      used = 0;
    }
    if (i != 0) piece[used++] = ' ';
    const auto r = std::to_chars(piece + used, piece + sizeof piece,
                                 static_cast<unsigned char>(bytes[i]));
    used = static_cast<size_t>(r.ptr - piece);
  }
  if (used + 2 > sizeof piece) {
    whole->Write({piece, used});
    used = 0;
  }
  piece[used++] = ']';
  piece[used++] = '\n';
  if (whole) {
    whole->Write({piece, used});
  } else {
    WriteLine(stdout, {piece, used});
  }
}

}  // namespace orvane::internal
