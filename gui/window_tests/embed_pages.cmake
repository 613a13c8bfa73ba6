# Writes a C++ source holding every file of PAGES_DIR, looked up by "/name".
# cmake -DPAGES_DIR=… -DOUTPUT=… -P embed_pages.cmake
file(GLOB pages RELATIVE "${PAGES_DIR}" "${PAGES_DIR}/*")
list(SORT pages)
set(body "")
foreach(page IN LISTS pages)
  file(READ "${PAGES_DIR}/${page}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(APPEND body "    {\"/${page}\", std::string_view(\"${escaped}\", ${size})},\n")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Generated from gui/window_tests/pages; do not edit.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarvok::window_test {

std::optional<std::string> test_page(std::string_view path) {
  static const std::map<std::string_view, std::string_view> pages{
${body}  };
  const auto found = pages.find(path);
  if (found == pages.end()) return std::nullopt;
  return std::string(found->second);
}

}  // namespace tarvok::window_test
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
