// tarvok-list-installer PATH: the listing of an installer as the page receives it, or the
// failure text, for acceptance scripts and for making the golden listings.
#include <cstdio>
#include <string>
#include <string_view>

#include "lister/lister.hpp"

int main(int argc, char** argv) {
  if (argc != 2 || std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h") {
    std::fputs(
        "usage: tarvok-list-installer PATH\n"
        "Prints the installer's listing as JSON (exit 0) or the failure text (exit 1).\n",
        argc == 2 ? stdout : stderr);
    return argc == 2 ? 0 : 2;
  }
  const auto listing = tarvok::lister::list_installer_files(argv[1]);
  if (!listing) {
    std::puts(listing.error().text().c_str());
    return 1;
  }
  std::puts(tarvok::listing::to_json_text(*listing, 2).c_str());
  return 0;
}
