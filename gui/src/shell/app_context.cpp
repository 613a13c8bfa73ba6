/*
 * Finds window entries by label, returning the first match, and parses version text by cutting off
 * the build and pre-release suffixes before reading three numbers.
 */
#include "shell/app_context.hpp"

#include <charconv>

#include <fmt/format.h>

namespace tarvok::shell {
namespace {

bool read_number(std::string_view text, std::uint64_t& out) {
  // Empty text and leading zeros fail, so "0" passes but "07" does not; overflow or trailing
  // characters also fail.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

const WindowEntry* AppContext::window(std::string_view label) const {
  for (const WindowEntry& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  std::string_view core = text;
  // The build is cut first, so in "1.2.3-rc+b-1" the build's hyphen stays in it: pre "rc", build
  // "b-1".
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
  }
  if (auto minus = core.find('-'); minus != std::string_view::npos) {
    v.pre = std::string(core.substr(minus + 1));
    core = core.substr(0, minus);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    std::string_view piece = i < 2 ? core.substr(0, dot) : core;
    if ((i < 2 && dot == std::string_view::npos) || !read_number(piece, *parts[i])) {
      return fail(fmt::format("invalid version {}", text));
    }
    if (i < 2) core = core.substr(dot + 1);
  }
  return v;
}

}  // namespace tarvok::shell
