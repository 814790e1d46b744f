# Writes OUT, a C++ unit holding the page's files as byte arrays, and the
# FindWebAsset() that serves them. Run at build time:
#   cmake -DWEB_DIR=<dev/web> -DOUT=<file.cc> -P embed_web.cmake
set(assets
  "/|index.html|text/html"
  "/app.js|app.js|text/javascript"
  "/style.css|style.css|text/css")
set(code "// Generated from dev/web by dev/embed_web.cmake; do not edit.\n")
string(APPEND code "#include \"dev/web_assets.h\"\n\nnamespace orvane::dev {\nnamespace {\n")
set(table "")
set(index 0)
foreach(asset IN LISTS assets)
  string(REPLACE "|" ";" parts "${asset}")
  list(GET parts 0 path)
  list(GET parts 1 file)
  list(GET parts 2 type)
  file(READ "${WEB_DIR}/${file}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND code "const char kAsset${index}[] = {${bytes}};\n")
  string(APPEND table "    {\"${path}\", \"${type}; charset=utf-8\", {kAsset${index}, ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND code "const WebAsset kAssets[] = {\n${table}};\n}  // namespace\n\n")
string(APPEND code "const WebAsset* FindWebAsset(std::string_view path) {\n")
string(APPEND code "  for (const WebAsset& a : kAssets) {\n    if (a.path == path) return &a;\n  }\n")
string(APPEND code "  return nullptr;\n}\n\n}  // namespace orvane::dev\n")
file(WRITE "${OUT}.tmp" "${code}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
