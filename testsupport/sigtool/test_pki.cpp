// make-test-pki DIR: writes a freshly made test PKI (certificates and keys as PEM) into DIR.
#include <cstdio>

#include "pki/test_pki.hpp"
#include "sigtool/commands.hpp"

namespace tarvok::sigtool {
namespace {

int make_test_pki(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: tarvok-sigtool make-test-pki DIR\n");
    return 2;
  }
  auto written = testpki::TestPki::make()->write_files(args[0]);
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().text().c_str());
    return 1;
  }
  return 0;
}

const Register reg("make-test-pki", make_test_pki);

}  // namespace
}  // namespace tarvok::sigtool
