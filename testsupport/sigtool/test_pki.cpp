// make-test-pki DIR: writes a freshly made test PKI (certificates and keys as PEM) into DIR.
#include <cstdio>

#include "pki/test_pki.hpp"
#include "sigtool/commands.hpp"

namespace tarvok::sigtool {
namespace {

constexpr const char* kUsage = "usage: tarvok-sigtool make-test-pki DIR";

int make_test_pki(const std::vector<std::string>& args) {
  if (args.size() != 1 || args[0].starts_with("-")) return usage_error(kUsage);
  auto written = test::TestPki::make()->write_files(args[0]);
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().text().c_str());
    return 1;
  }
  return 0;
}

const Register reg("make-test-pki", kUsage, make_test_pki);

}  // namespace
}  // namespace tarvok::sigtool
