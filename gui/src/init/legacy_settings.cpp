#include "init/legacy_settings.hpp"

#include <vector>

#include <pugixml.hpp>

#include "base/text.hpp"

namespace tarvok::init {
namespace {

enum class Element { None, License, LicenseList, EnableCdn };

Element element_of(std::string_view qualified) {
  if (auto colon = qualified.find(':'); colon != std::string_view::npos) {
    qualified.remove_prefix(colon + 1);
  }
  if (qualified == "License") return Element::License;
  if (qualified == "LicenseList") return Element::LicenseList;
  if (qualified == "EnableCDN") return Element::EnableCdn;
  return Element::None;
}

// The raw text is parsed without decoding references, so "a&amp;b" arrives as it was written. A
// reader that reports references as events of their own gives the runs "a" and "b"; only the
// first run that is not blank after trimming is the element's text.
std::optional<std::string_view> first_text_run(std::string_view raw) {
  while (!raw.empty()) {
    std::size_t amp = raw.find('&');
    std::string_view run = text::trim(raw.substr(0, amp));
    if (!run.empty()) return run;
    if (amp == std::string_view::npos) break;
    std::size_t semicolon = raw.find(';', amp);
    if (semicolon == std::string_view::npos) break;
    raw.remove_prefix(semicolon + 1);
  }
  return std::nullopt;
}

struct Walker {
  LegacySettings settings;
  Element current = Element::None;
  bool found = false;

  void text(std::string_view raw) {
    if (current == Element::None) return;
    std::optional<std::string_view> run = first_text_run(raw);
    if (!run) return;
    switch (current) {
      case Element::License:
        settings.license = std::string(*run);
        break;
      case Element::LicenseList:
        settings.license_list = split_license_list(*run);
        break;
      case Element::EnableCdn:
        settings.enable_cdn = text::iequals_ascii(*run, "true") || *run == "1";
        break;
      case Element::None:
        break;
    }
    current = Element::None;
  }

  // Document order with an explicit list of the next node on each level, so a deeply nested file
  // cannot exhaust the stack.
  void walk(const pugi::xml_node& root) {
    std::vector<pugi::xml_node> next{root.first_child()};
    while (!next.empty()) {
      const pugi::xml_node node = next.back();
      if (!node) {
        next.pop_back();
        current = Element::None;  // the end tag
        continue;
      }
      next.back() = node.next_sibling();
      switch (node.type()) {
        case pugi::node_element: {
          const Element e = element_of(node.name());
          if (e != Element::None) found = true;
          current = e;
          next.push_back(node.first_child());
          break;
        }
        case pugi::node_pcdata:
          text(node.value());
          break;
        default:  // CDATA, comments, declarations, processing instructions, document types
          break;
      }
    }
  }
};

}  // namespace

std::optional<LegacySettings> parse_legacy_settings(std::string_view xml) {
  pugi::xml_document doc;
  // No reference decoding (see first_text_run), CDATA kept apart from the text, blank text
  // dropped; comments, declarations and document types are skipped by the parser.
  constexpr unsigned kOptions = pugi::parse_cdata;
  const pugi::xml_parse_result parsed =
      doc.load_buffer(xml.data(), xml.size(), kOptions, pugi::encoding_utf8);
  if (!parsed) return std::nullopt;
  Walker walker;
  walker.walk(doc);
  if (!walker.found) return std::nullopt;
  return walker.settings;
}

std::vector<std::string> split_license_list(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    std::size_t comma = text.find(',');
    std::string_view piece = text::trim(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace tarvok::init
