/*
 * Parses a recorded multipart/form-data body in pieces. parse_form takes the boundary from
 * Content-Type and feeds each piece of the body to a FormReader, a state machine that keeps only
 * undecided bytes pending. Each part's headers become name/value pairs, with its name and file
 * name taken from Content-Disposition. Part data is kept only for a body held in memory, but its
 * size is always counted. finish must follow the last feed, and it fails unless the closing
 * delimiter was seen.
 */
#include "multipart.hpp"

#include <string_view>

namespace tarvok::test {
namespace {

// The value of `key="..."` (or key=token) in a header's parameters.
std::string parameter(std::string_view header, std::string_view key) {
  std::size_t at = 0;
  while ((at = header.find(key, at)) != std::string_view::npos) {
    // A match counts only at the start of the header or after a space or ';', and only directly
    // before '='. So looking up "name" skips the one inside "filename".
    const bool starts = at == 0 || header[at - 1] == ' ' || header[at - 1] == ';';
    const std::size_t equals = at + key.size();
    if (!starts || equals >= header.size() || header[equals] != '=') {
      at = equals;
      continue;
    }
    std::string_view rest = header.substr(equals + 1);
    // A quoted value ends at the next quote, or at the end if there is none. An unquoted value
    // ends at ';' with any spaces kept. No match gives an empty string.
    if (rest.starts_with('"')) {
      rest.remove_prefix(1);
      return std::string(rest.substr(0, rest.find('"')));
    }
    return std::string(rest.substr(0, rest.find(';')));
  }
  return {};
}

// A part's headers are short; a body that never closes them is no form.
constexpr std::size_t kMaxPartHead = 64 * 1024;

// Takes the body in pieces of any size; what it holds beyond the part data it keeps is one piece
// and a delimiter's length.
class FormReader {
 public:
  // data_end_ puts CRLF before the delimiter, since the line break before a delimiter belongs to
  // the delimiter, not to the part data.
  FormReader(std::string boundary, bool keep_data)
      : delimiter_("--" + std::move(boundary)),
        data_end_("\r\n" + delimiter_),
        keep_data_(keep_data) {}

  // Runs advance until it needs more input or fails. An error from any step ends the feed.
  Result<void> feed(std::string_view piece) {
    pending_.append(piece);
    for (;;) {
      auto step = advance();
      if (!step) return fail(step.error());
      if (!*step) return {};
    }
  }

  // The error names the state the body stopped in.
  Result<std::vector<FormPart>> finish() {
    if (state_ != State::Done) {
      return fail(state_ == State::Start || state_ == State::AfterDelimiter
                      ? "body does not start with the boundary"
                  : state_ == State::Head ? "part head not closed"
                                          : "part not closed");
    }
    return std::move(parts_);
  }

 private:
  enum class State : std::uint8_t { Start, AfterDelimiter, Head, Data, Done };

  // One step on what is pending; false when it needs more.
  Result<bool> advance() {
    std::string_view view = pending_;
    switch (state_) {
      case State::Start:
        // No preamble is accepted: the body must begin with the delimiter itself.
        if (view.size() < delimiter_.size()) return false;
        if (!view.starts_with(delimiter_)) return fail("body does not start with the boundary");
        consume(delimiter_.size());
        state_ = State::AfterDelimiter;
        return true;
      case State::AfterDelimiter:
        if (view.size() < 2) return false;
        // A delimiter followed by "--" closes the body, and anything after it is dropped.
        if (view.starts_with("--")) {
          state_ = State::Done;
          pending_.clear();
          return false;
        }
        if (!view.starts_with("\r\n")) return fail("bad boundary line");
        consume(2);
        state_ = State::Head;
        return true;
      case State::Head: {
        const auto head_end = view.find("\r\n\r\n");
        if (head_end == std::string_view::npos) {
          // Until the blank line shows up, the head stays pending, up to kMaxPartHead bytes.
          if (view.size() > kMaxPartHead) return fail("part head not closed");
          return false;
        }
        auto part = read_head(view.substr(0, head_end));
        if (!part) return fail(part.error());
        parts_.push_back(std::move(*part));
        consume(head_end + 4);
        state_ = State::Data;
        return true;
      }
      case State::Data: {
        FormPart& part = parts_.back();
        const auto next = view.find(data_end_);
        // Without the delimiter, all but what could be its start belongs to the part.
        const std::size_t taken = next != std::string_view::npos ? next
                                  : view.size() >= data_end_.size()
                                      ? view.size() - data_end_.size() + 1
                                      : 0;
        if (keep_data_) part.data.append(view.substr(0, taken));
        // size counts the data even when keep_data_ is off and nothing is kept.
        part.size += taken;
        if (next == std::string_view::npos) {
          consume(taken);
          return false;
        }
        consume(next + data_end_.size());
        state_ = State::AfterDelimiter;
        return true;
      }
      case State::Done:
        pending_.clear();
        return false;
    }
    return false;
  }

  static Result<FormPart> read_head(std::string_view head) {
    FormPart part;
    while (!head.empty()) {
      const auto end = head.find("\r\n");
      const std::string_view line = head.substr(0, end);
      const auto colon = line.find(':');
      // Lines are split at the first colon, and only leading spaces of the value are dropped. A
      // line without a colon fails the whole part.
      if (colon == std::string_view::npos) return fail("bad part header");
      std::string_view value = line.substr(colon + 1);
      while (value.starts_with(' ')) value.remove_prefix(1);
      part.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
      head = end == std::string_view::npos ? std::string_view() : head.substr(end + 2);
    }
    if (auto disposition = net::find_header(part.headers, "Content-Disposition")) {
      part.name = parameter(*disposition, "name");
      part.file_name = parameter(*disposition, "filename");
    }
    return part;
  }

  void consume(std::size_t count) { pending_.erase(0, count); }

  std::string delimiter_;
  std::string data_end_;
  bool keep_data_;
  State state_ = State::Start;
  std::string pending_;
  std::vector<FormPart> parts_;
};

}  // namespace

Result<std::vector<FormPart>> parse_form(const RecordedRequest& request) {
  const auto type = request.header("Content-Type");
  if (!type || !type->starts_with("multipart/form-data")) return fail("not multipart/form-data");
  std::string boundary = parameter(*type, "boundary");
  if (boundary.empty()) return fail("no boundary");
  FormReader reader(std::move(boundary), request.spilled == nullptr);
  Result<void> fed;
  if (!request.read_body([&](std::string_view piece) {
        fed = reader.feed(piece);
        // Returning false stops read_body at the first parse error, which is then reported ahead
        // of the read error.
        return fed.has_value();
      })) {
    if (!fed) return fail(fed.error());
    return fail("cannot read the spilled body");
  }
  return reader.finish();
}

}  // namespace tarvok::test
