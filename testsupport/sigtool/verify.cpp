// tarvok-sigtool verify FILE: computes the file's digests as preparation does and verifies every
// signature in it against them; prints the report as JSON, or the error text.
#include <cstdio>
#include <string>
#include <vector>

#include "signed_files.hpp"
#include "sigtool/commands.hpp"

namespace tarvok::sigtool {
namespace {

constexpr const char* kUsage = "usage: tarvok-sigtool verify FILE";

int verify_command(const std::vector<std::string>& args) {
  if (args.size() != 1) return usage_error(kUsage);
  auto run = [&]() -> Result<VerifyReport> {
    TRY_ASSIGN(LockedFile file, open_locked_file(args[0]));
    TRY_ASSIGN(SignFormat format, test::signable_format(file));
    return test::verify_file_signature(file, format);
  };
  return test::print_verify_outcome(run());
}

const Register reg("verify", kUsage, verify_command);

}  // namespace
}  // namespace tarvok::sigtool
