#pragma once

// The settings file of the earlier client generation: an XML file whose License, LicenseList
// and EnableCDN elements carry the accounts and the network choice.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvok::init {

struct LegacySettings {
  std::string license;                    // the active account key; empty when absent
  std::vector<std::string> license_list;  // the known account keys
  bool enable_cdn = false;

  bool operator==(const LegacySettings&) const = default;
};

// Reads the three elements in document order. Names are compared without a namespace prefix,
// case-sensitively. Only the first run of text after a start tag counts (an entity or character
// reference ends a run; CDATA sections are not text here). Nothing when the XML is broken or none
// of the three elements occurs.
std::optional<LegacySettings> parse_legacy_settings(std::string_view xml);

// The comma-separated pieces, each trimmed, empty ones dropped, in order.
std::vector<std::string> split_license_list(std::string_view text);

}  // namespace tarvok::init
