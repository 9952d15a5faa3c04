/*
 * Reads the scrollback from its first byte on every search, one line at a time. LineCleaner turns
 * raw bytes into visible text, Matcher looks for the query in it, and HitCollector keeps the
 * newest hits and drops the oldest beyond the limit. The texts passed between them are views into
 * buffers that the next line reuses, so the collector copies what it keeps. A later page scans the
 * whole file again, which is why the total does not depend on the page.
 */
#include "session/search.h"

#include <cstring>
#include <deque>

#include "base/files.h"
#include "base/regex.h"

namespace orvane::session {
namespace {

constexpr int64_t kDefaultLimit = 200, kMaxLimit = 1000, kMaxContextLines = 3;
constexpr size_t kMaxLineBytes = 64 * KiB;
constexpr char kEscape = '\x1b';

bool isPrintableAscii(char c) { return c >= ' ' && c <= '~'; }

// The length of the start of `text` that is printable ASCII, eight bytes at a time.
size_t printableRun(std::string_view text) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  size_t at = 0;
  for (uint64_t word; at + sizeof word <= text.size(); at += sizeof word) {
    std::memcpy(&word, text.data() + at, sizeof word);
    // A byte's top bit comes out set when it is below a space (the subtraction borrows), is 0x7F
    // (adding one gives 0x80), or is 0x80 and above already. The loop below then finds the exact
    // byte within that word.
    if (((word - kOnes * ' ') | (word + kOnes) | word) & kOnes * 0x80) break;
  }
  while (at < text.size() && isPrintableAscii(text[at])) ++at;
  return at;
}

// The length of the escape sequence that `text` starts with.
size_t escapeSize(std::string_view text) {
  const char kind = text.size() > 1 ? text[1] : 0;
  const bool is_string = kind == 'P' || kind == ']' || kind == '^' || kind == '_';
  // ESC ( B takes three bytes and the other short sequences two; the minimum covers a lone ESC at
  // the end of the text.
  if (kind != '[' && !is_string) return std::min<size_t>(kind >= '(' && kind <= '+' ? 3 : 2, text.size());
  for (size_t at = 2; at < text.size(); ++at) {
    const char c = text[at];
    // A string runs to BEL or ESC \, the other kind to its first byte from @ to ~, so ESC [1;31m
    // measures 7 bytes.
    if (is_string ? c == '\a' || (c == '\\' && text[at - 1] == kEscape) : c >= '@' && c <= '~') return at + 1;
  }
  // An unfinished sequence takes the rest of the line with it, so that its parameters do not show
  // as text.
  return text.size();
}

// A line as a terminal would show it, in valid UTF-8.
class LineCleaner {
 public:
  struct Line {
    std::string_view text;  // valid until the next call
    bool ascii;
  };

  Line Clean(std::string_view raw) {
    // The CR of a CRLF goes first; the search for a redraw below would otherwise find it and leave
    // an empty line.
    raw = TrimSuffix(raw, "\r");
    if (printableRun(raw) == raw.size()) return {raw, true};
    if (const void* redraw = ::memrchr(raw.data(), '\r', raw.size())) {
      raw.remove_prefix(static_cast<const char*>(redraw) + 1 - raw.data());
    }
    // Cleaning only drops bytes, so the raw size is room enough.
    text_.resize(raw.size());
    char* out = text_.data();
    uint8_t seen_bits = 0;
    for (size_t at = 0; at < raw.size();) {
      const uint8_t c = raw[at];
      at += c == kEscape ? escapeSize(raw.substr(at)) : 1;
      if ((c >= ' ' && c != 0x7F) || c == '\t') seen_bits |= * out++ = c;
    }
    text_.resize(out - text_.data());
    // The kept bytes were or-ed together, so a single non-ASCII one lifts this to 0x80 or more,
    // and only then is UTF-8 checked.
    const bool ascii = seen_bits < 0x80;
    if (!ascii && !ValidUtf8(text_)) text_ = RepairUtf8(text_);
    return {text_, ascii};
  }

 private:
  std::string text_;
};

class Matcher {
 public:
  explicit Matcher(const SearchOpts& opts) : query_(opts.query) {
    if (query_.empty()) throw Error(ErrInvalidSearch, fmt::format("{}: empty query", ErrInvalidSearch.text));
    if (!opts.regex && opts.case_sensitive) return;
    // The regex is compiled for such a query all the same, because lines with non-ASCII text still
    // go to it.
    ascii_words_ = !opts.regex && printableRun(query_) == query_.size();
    try {
      regex_.emplace(opts.regex ? query_ : literalPattern(query_),
                     opts.case_sensitive ? Regex::Case::kSensitive : Regex::Case::kInsensitive);
    } catch (const Error& error) {
      throw error.Wrap("{}", ErrInvalidSearch.text).WithSentinel(ErrInvalidSearch);
    }
  }

  // The leftmost match; empty when there is none.
  std::string_view Find(const LineCleaner::Line& line) const {
    if (ascii_words_ && line.ascii) return findInAnyCase(line.text);
    // A pattern like a* can match the empty string, which counts as no match: in "bbb a" the
    // leftmost match is the empty one at the start.
    if (regex_) return regex_->Matches(line.text) ? regex_->Find(line.text)->front() : std::string_view();
    const size_t at = line.text.find(query_);
    return at == line.text.npos ? std::string_view() : line.text.substr(at, query_.size());
  }

 private:
  // Letters and digits stay bare, since a backslash would give some of them a meaning, as in \d.
  // Non-ASCII bytes pass unchanged, which keeps UTF-8 characters whole.
  static std::string literalPattern(std::string_view text) {
    std::string pattern;
    for (const char c : text)
      pattern += isPrintableAscii(c) && !IsAsciiAlnum(c) ? std::string{'\\', c} : std::string{c};
    return pattern;
  }

  // The common search, several times faster than a regular expression on short lines.
  std::string_view findInAnyCase(std::string_view text) const {
    const size_t size = query_.size();
    const char first = query_.front() | 0x20, last = query_.back() | 0x20;
    for (size_t at = 0; at + size <= text.size(); ++at) {
      // Setting bit 0x20 lowers letters but also makes @ equal to a backtick, so this is only a
      // cheap filter before strncasecmp decides. The constructor refuses an empty query, so front
      // and back exist.
      const bool ends_fit = (text[at] | 0x20) == first && (text[at + size - 1] | 0x20) == last;
      if (ends_fit && ::strncasecmp(&text[at], query_.data(), size) == 0) return text.substr(at, size);
    }
    return {};
  }

  std::string query_;
  std::optional<Regex> regex_;
  bool ascii_words_ = false;
};

// Keeps the newest hits, with their context.
class HitCollector {
 public:
  explicit HitCollector(const SearchOpts& opts)
      : limit_(opts.limit < 1 ? kDefaultLimit : std::min(opts.limit, kMaxLimit)),
        context_(std::clamp<int64_t>(opts.context_lines, 0, kMaxContextLines)),
        before_offset_(opts.before_offset) {}

  void AddLine(std::string_view text, uint64_t size, std::string_view match) {
    ++line_;
    // Runs before this line can become a hit, or the hit would get itself as context. Line numbers
    // fall along the deque, so the first hit too far back ends the loop.
    for (auto hit = hits_.begin(); hit != hits_.end() && line_ - hit->line <= context_; ++hit) {
      hit->after.emplace_back(text);
    }
    // A redrawn line repeats itself; a run of equal lines counts once.
    if (match.empty()) {
      last_matched_.clear();
    } else if (text != last_matched_) {
      last_matched_ = text;
      addHit(text, match);
    }
    // Updated only after addHit has copied the earlier lines. Rotating gives the oldest string's
    // buffer to the new line: 2 3 4 becomes 3 4 2, then 3 4 5.
    if (context_ > 0) {
      if (recent_.size() < context_) recent_.emplace(recent_.begin());
      std::rotate(recent_.begin(), recent_.begin() + 1, recent_.end());
      recent_.back() = text;
    }
    // Added last, so that addHit still sees the offset where this line starts. The size counts the
    // line's bytes in the file, which can exceed the text that was kept.
    result_.scanned_bytes += size;
  }

  SearchResult Finish() {
    result_.hits.assign(std::make_move_iterator(hits_.begin()), std::make_move_iterator(hits_.end()));
    // The limit is at least 1, so a truncated result has a last hit, the oldest one kept.
    if (result_.truncated) result_.next_before_offset = result_.hits.back().offset;
    return std::move(result_);
  }

 private:
  void addHit(std::string_view text, std::string_view match) {
    ++result_.total;
    // The total has counted this hit already, so it covers those outside the page too.
    if (before_offset_ != 0 && result_.scanned_bytes >= before_offset_) return;
    // The match has to be a view into this very text for the pointer difference to hold.
    const uint32_t start = match.data() - text.data(), end = start + match.size();
    hits_.push_front({result_.scanned_bytes, line_, std::string(text), start, end, recent_});
    if (hits_.size() <= limit_) return;
    hits_.pop_back();
    result_.truncated = true;
  }

  const size_t limit_, context_;
  const uint64_t before_offset_;
  SearchResult result_;
  std::deque<SearchHit> hits_;  // newest first
  Strings recent_;
  std::string last_matched_;
  uint64_t line_ = 0;
};

}  // namespace

SearchResult SearchScrollback(const Context& ctx, const Path& scrollback, const SearchOpts& opts) {
  // Built before the file is opened, so a bad query throws even when there is no scrollback.
  const Matcher matcher(opts);
  auto file = Wrapping("open scrollback", [&] { return File::OpenRegular(scrollback, Links::kRefuse); });
  if (!file) return {};

  BufferedReader reader(*file);
  LineCleaner cleaner;
  HitCollector hits(opts);
  try {
    while (const auto raw = reader.ReadLine(ctx, kMaxLineBytes)) {
      const LineCleaner::Line line = cleaner.Clean(raw->text);
      hits.AddLine(line.text, raw->size, matcher.Find(line));
    }
  } catch (const Error& error) {
    throw error.Wrap("{}", ctx.Done() ? "search cancelled" : "read scrollback");
  }
  return hits.Finish();
}

}  // namespace orvane::session
