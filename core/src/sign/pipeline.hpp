#pragma once

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/crypto.hpp"
#include "base/error.hpp"
#include "service/sign_result.hpp"
#include "sign/sign_context.hpp"

namespace tarvok {

// Signs one file end to end; the error carries a sign-failure code where one applies.
Result<SignOutcome> sign_file(const SignContext& ctx, const std::string& path);

// The body of one file's task: never fails, always reports `done` or `failed`.
SignResult sign_file_task(const std::string& path, const SignContext& ctx);

// The first template of that algorithm, if any.
std::optional<std::string> template_for_algorithm(
    const std::vector<std::pair<DigestAlgorithm, std::string>>& templates, DigestAlgorithm id);

}  // namespace tarvok
