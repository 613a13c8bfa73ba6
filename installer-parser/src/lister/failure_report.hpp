#pragma once

#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "listing/account.hpp"
#include "listing/listing.hpp"
#include "nsis/errors.hpp"
#include "platform/read_window.hpp"

// The answer when neither reader accepts a file: the likely causes guessed from tell-tale texts
// and the PE layout, then both readers' own errors with their known English messages translated.
namespace tarvok::lister {

// `inno_text` and `nsis_text` are the readers' errors with their prefixes ("Inno 解析失败：…",
// "NSIS 解析失败：…"). `nsis_cause` and `inno_cause`, when a reader stopped at a bound of the
// listing's own, stand for the cause guessed from that reader's signature.
std::string build_failure_report(ReadWindow& file, std::string_view inno_text,
                                 std::string_view nsis_text, std::string_view nsis_cause = {},
                                 std::string_view inno_cause = {});
std::string build_failure_report(ByteView bytes, std::string_view inno_text,
                                 std::string_view nsis_text, std::string_view nsis_cause = {},
                                 std::string_view inno_cause = {});

// The cause of a header longer than the listing reads.
std::string header_bound_cause(const nsis::HeaderBound& bound);
// The cause of an Inno header that needs more than the listing's memory.
std::string inno_memory_cause(const listing::MemoryBound& bound);
// The cause of a reader's error when a bound of the listing's own stopped it, or the file was
// found damaged, in place of the one guessed from the file's signature; empty when neither.
std::string reader_cause(listing::InstallerFormat format, const Error& error);

std::string localize_reader_error(std::string_view text);

}  // namespace tarvok::lister
