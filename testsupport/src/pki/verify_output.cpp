#include "pki/verify_output.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace tarvok::test {
namespace {

std::string lower_trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The value after the first ':' when the line, without leading blanks, starts with the key and
// only blanks stand between key and colon.
std::optional<std::string_view> value_of(std::string_view line, std::string_view key) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  if (!line.starts_with(key)) return std::nullopt;
  std::string_view rest = line.substr(key.size());
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (rest.empty() || rest.front() != ':') return std::nullopt;
  return rest.substr(1);
}

// The first "Calculated" line of a block is the file's digest; an installer package's is named
// DigitalSignature and is followed by the digest of the signed content.
std::optional<std::string_view> calculated_file_digest(std::string_view line) {
  if (auto v = value_of(line, "Calculated DigitalSignature")) return v;
  return value_of(line, "Calculated message digest");
}

}  // namespace

ToolVerifyOutput parse_tool_verify_output(std::string_view text) {
  ToolVerifyOutput out;
  std::string last_line;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!lower_trimmed(line).empty()) last_line = lower_trimmed(line);

    if (value_of(line, "Signature Index")) {
      out.signatures.emplace_back();
      continue;
    }
    if (out.signatures.empty()) continue;
    ToolSignature& current = out.signatures.back();
    // "Message digest algorithm: X" (no blank before the colon) is the signer's own algorithm;
    // the padded form above it names the file digest's, which is the same.
    if (line.starts_with("Message digest algorithm:")) {
      current.digest_algorithm = lower_trimmed(line.substr(line.find(':') + 1));
    } else if (auto v = calculated_file_digest(line); v && current.file_digest_hex.empty()) {
      current.file_digest_hex = lower_trimmed(*v);
    } else if (value_of(line, "Timestamp time")) {
      ++current.timestamps;
    } else if (auto n = value_of(line, "Number of verified signatures")) {
      std::string digits = lower_trimmed(*n);
      std::size_t count = 0;
      if (std::from_chars(digits.data(), digits.data() + digits.size(), count).ec == std::errc())
        out.verified = count;
    }
  }
  out.succeeded = last_line == "succeeded";
  return out;
}

}  // namespace tarvok::test
