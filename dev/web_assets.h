// The page's files (dev/web/*), built into the program.
#ifndef ORVANE_DEV_WEB_ASSETS_H_
#define ORVANE_DEV_WEB_ASSETS_H_

#include <string_view>

namespace orvane::dev {

struct WebAsset {
  std::string_view path;          // "/", "/app.js", ...
  std::string_view content_type;  // with its charset
  std::string_view body;
};

// The asset served at `path`, or nullptr.
const WebAsset* FindWebAsset(std::string_view path);

}  // namespace orvane::dev

#endif  // ORVANE_DEV_WEB_ASSETS_H_
