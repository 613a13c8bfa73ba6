#pragma once

#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "timestamp/mode.hpp"
#include "timestamp/state.hpp"

namespace tarvok::timestamp {

// One TimeStampToken per signature value, in the same order: every signature at once, racing
// the servers in preference order (auto) or asking the one server given. In auto mode the
// speeds learn from every finished request, also when the call fails.
Result<std::vector<Bytes>> stamp_signatures(const TimestampMode& mode,
                                            const std::vector<Bytes>& signatures,
                                            TimestampState& state);

// The tokens when every slot is filled, else the last error ("时间戳获取失败" when none).
Result<std::vector<Bytes>> collect_timestamp_tokens(std::vector<std::optional<Bytes>> slots,
                                                    std::optional<Error> last_error);

}  // namespace tarvok::timestamp
