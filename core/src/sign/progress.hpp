#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "service/sign_result.hpp"

// How a sign run reports its progress, as the page is told.
namespace tarvok {

enum class SignStage { Digest, Sign, Timestamp, Write, Verify, Notarize, Staple, Done, Failed };

// "digest", "sign", … as the page receives them.
std::string_view sign_stage_text(SignStage stage);

struct SignStageEvent {
  std::optional<std::string> error;
  std::optional<std::string> detail;
  std::optional<SignTimings> timings;
  SignStage stage = SignStage::Digest;
};

// Called with the file's path exactly as the run was given it; must be safe from any thread.
using SignProgressCallback = std::function<void(const std::string& path, const SignStageEvent&)>;

}  // namespace tarvok
