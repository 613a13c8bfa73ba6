#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tarvok::test {

// Runs `work` in a forked child that alone sees a file system of `bytes` (whole pages) mounted
// on `dir`: a disk of a known room. The child is root of a user namespace of its own where the
// tester is not root. The text `work` returns; none when no such mount can be made here.
std::optional<std::string> in_private_tmpfs(const std::filesystem::path& dir, std::uint64_t bytes,
                                            const std::function<std::string()>& work);

}  // namespace tarvok::test
