#pragma once

#include <functional>
#include <string>
#include <vector>

#include "runtime/fair_semaphore.hpp"
#include "service/sign_result.hpp"
#include "sign/sign_context.hpp"

namespace tarvok {

// Signs every file as its own task while it holds one of the shared permits, so that no more
// files are signed at once than the permits allow. Results come in completion order, and each is
// handed to on_result (the archive-upload callback) as soon as its file is done.
std::vector<SignResult> sign_files(const SignContext& ctx, const std::vector<std::string>& files,
                                   rt::FairSemaphore& permits,
                                   const std::function<void(const SignResult&)>& on_result = {});

}  // namespace tarvok
