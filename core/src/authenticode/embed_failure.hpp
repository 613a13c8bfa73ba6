#pragma once

namespace tarvok {

// The fact an embedding failure carries on its Error: whether the signature was not written
// (merging or writing failed, the file is as it was) or was written and failed its check.
enum class EmbedFailure { Write, Verify };

}  // namespace tarvok
