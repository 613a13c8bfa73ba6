// tarvok-sigtool embed FILE SIGNATURE.der [--append]: writes a given signature into a file as the
// sign pipeline does (replacing, or nesting with --append), then verifies it; prints the report
// as JSON, or the error text.
#include <cstdio>
#include <string>
#include <vector>

#include "authenticode/embed.hpp"
#include "authenticode/verify_file.hpp"
#include "file_fixture.hpp"
#include "signed_files.hpp"
#include "sigtool/commands.hpp"

namespace tarvok::sigtool {
namespace {

constexpr const char* kUsage = "usage: tarvok-sigtool embed FILE SIGNATURE.der [--append]";

int embed_command(const std::vector<std::string>& args) {
  bool append = args.size() == 3 && args[2] == "--append";
  if (args.size() != 2 && !append) return usage_error(kUsage);
  auto run = [&]() -> Result<VerifyReport> {
    Bytes signature = test::read_file(args[1]);
    TRY_ASSIGN(test::SignatureFacts facts, test::signature_facts(signature));
    TRY_ASSIGN(LockedFile file, open_locked_file(args[0]));
    TRY_ASSIGN(SignFormat format, test::signable_format(file));
    TRY_ASSIGN(DigestList digests, file_digests(file, format, facts.algorithms));
    EmbedJob job{.file = std::move(file),
                 .signature = std::move(signature),
                 .expected_digests = std::move(digests),
                 .round_signatures = std::move(facts.signature_values),
                 .verifying = {},
                 .expected_timestamps = facts.timestamps,
                 .append = append,
                 .format = format};
    TRY_ASSIGN(Embedded embedded, embed_signature(std::move(job)));
    return embedded.report;
  };
  return test::print_verify_outcome(run());
}

const Register reg("embed", kUsage, embed_command);

}  // namespace
}  // namespace tarvok::sigtool
