#include "multipart.hpp"

#include <string_view>

namespace tarvok::test {
namespace {

// The value of `key="..."` (or key=token) in a header's parameters.
std::string parameter(std::string_view header, std::string_view key) {
  std::size_t at = 0;
  while ((at = header.find(key, at)) != std::string_view::npos) {
    const bool starts = at == 0 || header[at - 1] == ' ' || header[at - 1] == ';';
    const std::size_t equals = at + key.size();
    if (!starts || equals >= header.size() || header[equals] != '=') {
      at = equals;
      continue;
    }
    std::string_view rest = header.substr(equals + 1);
    if (rest.starts_with('"')) {
      rest.remove_prefix(1);
      return std::string(rest.substr(0, rest.find('"')));
    }
    return std::string(rest.substr(0, rest.find(';')));
  }
  return {};
}

}  // namespace

Result<std::vector<FormPart>> parse_form(const RecordedRequest& request) {
  const auto type = request.header("Content-Type");
  if (!type || !type->starts_with("multipart/form-data")) return fail("not multipart/form-data");
  const std::string boundary = parameter(*type, "boundary");
  if (boundary.empty()) return fail("no boundary");
  const std::string delimiter = "--" + boundary;
  std::string_view body = request.body;
  if (!body.starts_with(delimiter)) return fail("body does not start with the boundary");
  body.remove_prefix(delimiter.size());
  std::vector<FormPart> parts;
  for (;;) {
    if (body.starts_with("--")) return parts;
    if (!body.starts_with("\r\n")) return fail("bad boundary line");
    body.remove_prefix(2);
    const auto head_end = body.find("\r\n\r\n");
    if (head_end == std::string_view::npos) return fail("part head not closed");
    FormPart part;
    std::string_view head = body.substr(0, head_end);
    while (!head.empty()) {
      const auto end = head.find("\r\n");
      const std::string_view line = head.substr(0, end);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) return fail("bad part header");
      std::string_view value = line.substr(colon + 1);
      while (value.starts_with(' ')) value.remove_prefix(1);
      part.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
      head = end == std::string_view::npos ? std::string_view() : head.substr(end + 2);
    }
    body.remove_prefix(head_end + 4);
    const auto next = body.find("\r\n" + delimiter);
    if (next == std::string_view::npos) return fail("part not closed");
    part.data = std::string(body.substr(0, next));
    body.remove_prefix(next + 2 + delimiter.size());
    if (auto disposition = net::find_header(part.headers, "Content-Disposition")) {
      part.name = parameter(*disposition, "name");
      part.file_name = parameter(*disposition, "filename");
    }
    parts.push_back(std::move(part));
  }
}

}  // namespace tarvok::test
