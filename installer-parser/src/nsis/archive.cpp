/*
 * Gives the display names of NSIS flavours and header blocks. Values outside the enumerations fall
 * back to "NSIS 2" and "Reserved".
 */
#include "nsis/archive.hpp"

namespace tarvok::nsis {

std::string_view flavour_name(NsisFlavour flavour) {
  switch (flavour) {
    case NsisFlavour::Nsis1:
      return "NSIS 1";
    case NsisFlavour::Nsis2:
      return "NSIS 2";
    case NsisFlavour::Nsis3:
      return "NSIS 3";
    case NsisFlavour::Park:
      return "NSIS Park";
  }
  return "NSIS 2";
}

std::string_view block_name(std::size_t block) {
  static constexpr std::array<std::string_view, kBlockCount> kNames = {
      "Pages", "Sections", "Entries", "Strings", "LangTables", "CtlColors", "BgFont", "Reserved"};
  return block < kBlockCount ? kNames[block] : "Reserved";
}

}  // namespace tarvok::nsis
