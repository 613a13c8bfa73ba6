// tarvok-sigtool verify FILE: computes the file's digests as preparation does and verifies every
// signature in it against them; prints the report as JSON, or the error text.
#include <cstdio>
#include <string>
#include <vector>

#include "signed_files.hpp"
#include "sigtool/commands.hpp"

namespace tarvok::sigtool {
namespace {

int verify_command(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: tarvok-sigtool verify FILE\n");
    return 2;
  }
  auto run = [&]() -> Result<VerifyReport> {
    TRY_ASSIGN(LockedFile file, open_locked_file(args[0]));
    TRY_ASSIGN(SignFormat format, fixture::signable_format(file));
    return fixture::verify_file_signature(file, format);
  };
  return fixture::print_verify_outcome(run());
}

const Register reg("verify", verify_command);

}  // namespace
}  // namespace tarvok::sigtool
