// The demo's byte-list text of a body: "[" + each byte in decimal separated
// by single spaces + "]", as a string or as one console line. Pure or
// thread-safe: any thread may call these at once.
//
//   std::cout << "req =  " << ByteList(body) << '\n';  // req =  [123 125]
//   PrintByteListLine("req =  ", body);                 // the same, one write
#ifndef ORVANE_SRC_BASE_BYTE_LIST_H_
#define ORVANE_SRC_BASE_BYTE_LIST_H_

#include <string>
#include <string_view>

namespace orvane::internal {

// "[" + each byte in decimal separated by single spaces + "]".
std::string ByteList(std::string_view bytes);

// Writes `prefix`, ByteList(bytes) and a newline to standard output as one
// line (see console.h): a short line in one write, a long one in pieces
// while no other line starts, so a large body costs a small buffer, not a
// text four times its size. Thread-safe.
void PrintByteListLine(std::string_view prefix, std::string_view bytes);

}  // namespace orvane::internal

#endif  // ORVANE_SRC_BASE_BYTE_LIST_H_
