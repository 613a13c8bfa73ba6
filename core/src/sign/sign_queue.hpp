#pragma once

#include <functional>
#include <string>
#include <vector>

#include "runtime/fair_semaphore.hpp"
#include "service/sign_result.hpp"
#include "sign/sign_context.hpp"

namespace tarvok {

// Signs the files on at most five workers of this call (threads from the context's runtime). A
// file starts only once it holds one of the shared permits, taken in list order, and keeps it
// until its last report; so no more files are signed at once than the permits allow, across
// every run sharing them. When fewer workers start, those that did take every file; when none
// starts, every file fails with the reason. Once every file is handed out, the results are taken
// in completion order and each is handed to on_result (the archive-upload callback) before it
// joins the answer. Never fails: a task that throws still yields a failed result. Once
// ctx.writes is closed no further file starts; those left out have no result.
std::vector<SignResult> run_sign_queue(
    const SignContext& ctx, const std::vector<std::string>& files, rt::FairSemaphore& permits,
    const std::function<void(const SignResult&)>& on_result = {});

}  // namespace tarvok
