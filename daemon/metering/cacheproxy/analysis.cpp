/*
 * Cuts the raw request body into byte ranges and derives hashes, cache marker positions and byte
 * counts from them, without building a document. parseRequest finds the ranges of tools, system
 * and messages; Analyser then walks them in that order and appends one hash per unit to
 * PromptUnits. ObserveRequest copies the units into the journal line and asks PrefixHistory how
 * far they agree with earlier requests. Parsing helpers throw on a wrong shape, and ObserveRequest
 * turns that into `parse_error`. Ranges are offsets into the body, so it must stay alive and
 * unchanged throughout.
 */
#include "metering/cacheproxy/analysis.h"

#include "base/crypto.h"
#include "base/log.h"

namespace orvane::metering {
namespace {

// One JSON value inside the body: the bytes from `start` up to `end`.
struct Span {
  std::string key;  // of an object's member
  size_t start = 0, end = 0;
};

std::string_view textOf(std::string_view body, const Span& span) {
  return body.substr(span.start, span.end - span.start);
}

// Splits one level of an object or array and throws when the value is of another kind. Offsets are
// made absolute by adding `span.start`, so results can be scanned again against the same body. In
// `{"a":[1,2]}` the member "a" is 5 to 10, and its elements are 6 to 7 and 8 to 9.
std::vector<Span> scan(std::string_view body, const Span& span, json::Kind kind) {
  const std::string_view text = textOf(body, span);
  json::Reader in(text);
  if (in.Peek() != kind) throw Error("unexpected json shape");
  std::vector<Span> spans;
  const auto take = [&](std::string_view key) {
    const std::string_view raw = in.Skip();
    const size_t start = span.start + static_cast<size_t>(raw.data() - text.data());
    spans.push_back({std::string(key), start, start + raw.size()});
  };
  if (kind == json::Kind::kObject) {
    in.ReadObject(take);
  } else {
    in.ReadArray([&] { take(""); });
  }
  return spans;
}

std::vector<Span> members(std::string_view body, const Span& span) { return scan(body, span, json::Kind::kObject); }
std::vector<Span> elements(std::string_view body, const Span& span) { return scan(body, span, json::Kind::kArray); }

// With a repeated key the first member wins. The pointer reaches into `spans`, so it must not
// outlive that vector; null means the key is absent.
const Span* first(const std::vector<Span>& spans, std::string_view key) {
  for (const Span& span : spans) {
    if (span.key == key) return &span;
  }
  return nullptr;
}

// A member's value as text when it is a JSON string, else "".
std::string str(std::string_view body, const Span* span) {
  if (!span || !textOf(body, *span).starts_with('"')) return "";
  return json::TryDecode<std::string>(textOf(body, *span)).value_or("");
}

// A span begins at the value's first byte, so that byte tells the JSON kind: a quote, a brace or a
// bracket.
bool startsWith(std::string_view body, const Span& span, char c) { return textOf(body, span).starts_with(c); }

// `content` is empty when the member is missing; `blocks` is filled only when the content is an
// array.
struct Message {
  Span span;
  std::string role;
  std::optional<Span> content;
  std::vector<Span> blocks;
};

struct Request {
  std::string model, user_id;
  std::optional<Span> tools;
  std::vector<Span> system;
  std::vector<Message> messages;
};

Message parseMessage(std::string_view body, const Span& span) {
  Message message{.span = span};
  const std::vector<Span> fields = members(body, span);
  message.role = str(body, first(fields, "role"));
  if (const Span* content = first(fields, "content")) {
    message.content = *content;
    if (startsWith(body, *content, '[')) message.blocks = elements(body, *content);
  }
  return message;
}

Request parseRequest(std::string_view body) {
  const std::string_view trimmed = Trim(body, " \t\r\n");
  // Offsets must count from the start of the untrimmed body, hence the distance between the two
  // views. An empty result gets 0, since its pointer need not lie in the body.
  const size_t start = trimmed.empty() ? 0 : static_cast<size_t>(trimmed.data() - body.data());
  const std::vector<Span> fields = members(body, {"", start, start + trimmed.size()});
  Request request;
  request.model = str(body, first(fields, "model"));
  if (const Span* metadata = first(fields, "metadata"); metadata && startsWith(body, *metadata, '{')) {
    request.user_id = str(body, first(members(body, *metadata), "user_id"));
  }
  // Tools of any shape but an array are ignored, and the request then has no tools unit.
  if (const Span* tools = first(fields, "tools"); tools && startsWith(body, *tools, '[')) request.tools = *tools;
  if (const Span* system = first(fields, "system")) {
    // A plain string makes one system unit, an array one unit per entry; any other shape gives
    // none.
    if (startsWith(body, *system, '"')) request.system = {*system};
    if (startsWith(body, *system, '[')) request.system = elements(body, *system);
  }
  if (const Span* messages = first(fields, "messages"); messages && startsWith(body, *messages, '[')) {
    for (const Span& element : elements(body, *messages)) request.messages.push_back(parseMessage(body, element));
  }
  return request;
}

// The time-to-live of a unit: the first one met, unless a later one is "1h".
void combine(std::string& unit_ttl, const std::string& ttl) {
  if (ttl.empty()) return;
  if (unit_ttl.empty() || ttl == "1h") unit_ttl = ttl;
}

// Never returns "": a marker that is not an object, or has no usable `ttl`, counts as "5m".
// Callers rely on this, because an empty time-to-live means that there is no marker.
std::string markerTTL(std::string_view body, const Span& marker) {
  if (!startsWith(body, marker, '{')) return "5m";
  const std::string ttl = str(body, first(members(body, marker), "ttl"));
  return ttl.empty() ? "5m" : ttl;
}

// The member names and raw values in order, cache markers left out. Returns the marker's time-to-live, or "".
std::string writeFields(Sha256Hasher& hash, std::string_view body, const Span& object) {
  std::string ttl;
  for (const Span& member : members(body, object)) {
    // Only the object's own members are tested; a marker nested deeper is hashed as part of its
    // parent's bytes.
    if (member.key == "cache_control") {
      ttl = markerTTL(body, member);
      continue;
    }
    // The zero bytes keep name and value apart, so that "ab" followed by "c" does not hash like
    // "a" followed by "bc".
    hash.Update(member.key);
    hash.Update(std::string_view("\0", 1));
    hash.Update(textOf(body, member));
    hash.Update(std::string_view("\0", 1));
  }
  return ttl;
}

std::string writeObject(Sha256Hasher& hash, std::string_view body, const Span& value) {
  if (startsWith(body, value, '{')) return writeFields(hash, body, value);
  hash.Update(textOf(body, value));
  return "";
}

std::string sum(const Sha256Hasher& hash) { return Hex(hash.Digest().substr(0, 6)); }

// The explicit length is needed: built from the literal alone, the view would end at the zero and
// be empty.
constexpr std::string_view kZero("\0", 1);
// What a plain-text content adds before its text: the members of the one text block that it stands for.
constexpr std::string_view kTextBlock("type\0\"text\"\0text\0", 17);

// Holds a view of the body and a reference to the result, so both must outlive it. Run appends to
// the result and is meant for one request per object.
class Analyser {
 public:
  Analyser(std::string_view body, PromptUnits& units) : body_(body), units_(units) {}

  // The order tools, system, messages is fixed: the two `_from` positions are taken between the
  // steps, and ObserveRequest slices the hash list by them. With tools and two system entries they
  // are 1 and 3.
  void Run(const Request& request) {
    units_.model = request.model;
    units_.user_id = request.user_id;
    if (request.tools) tools(*request.tools);
    units_.system_from = units_.hashes.size();
    for (const Span& entry : request.system) {
      Sha256Hasher hash;
      const std::string ttl = writeObject(hash, body_, entry);
      // The byte count covers the entry as sent, marker included, although the hash leaves the
      // marker out.
      units_.composition.system += size(entry);
      add(sum(hash), ttl);
    }
    units_.messages_from = units_.hashes.size();
    for (const Message& message : request.messages) this->message(message);
  }

 private:
  int64_t size(const Span& span) const { return static_cast<int64_t>(span.end - span.start); }

  // The index is taken before the hash is appended, so it is the unit's own position: with two
  // hashes present, a marked unit is number 2. `cache_control` and `cache_ttl` grow together and
  // stay parallel.
  void add(std::string hash, const std::string& ttl) {
    if (!ttl.empty()) {
      units_.cache_control.push_back(static_cast<int>(units_.hashes.size()));
      units_.cache_ttl.push_back(ttl);
    }
    units_.hashes.push_back(std::move(hash));
  }

  // All tools share one hash, so a change to one definition changes the whole unit. Exactly one
  // unit is added on either path, which lets ObserveRequest take the front hash as the tools.
  void tools(const Span& array) {
    units_.has_tools = true;
    units_.composition.tools = size(array);
    Sha256Hasher hash;
    std::string ttl;
    // A failure can leave `hash` half fed; that one is dropped and a fresh hasher is used below.
    const auto failure = Try([&] {
      const std::vector<Span> tools = elements(body_, array);
      units_.composition.tools_n = static_cast<int64_t>(tools.size());
      for (const Span& tool : tools) {
        const std::string own = writeObject(hash, body_, tool);
        if (startsWith(body_, tool, '{')) combine(ttl, own);
        hash.Update(kZero);
      }
    });
    if (!failure) return add(sum(hash), ttl);
    Sha256Hasher whole;  // an array that does not split is hashed as it stands
    whole.Update(textOf(body_, array));
    add(sum(whole), "");
  }

  void message(const Message& message) {
    const bool assistant = message.role == "assistant";
    Sha256Hasher hash;
    // The role goes in first, so the same text from the user and from the assistant hashes
    // differently.
    hash.Update(message.role);
    hash.Update(kZero);
    std::string ttl;
    const std::string_view content = message.content ? textOf(body_, *message.content) : "";
    if (content.starts_with('"')) {
      // Makes "hi" hash like the block `{"type":"text","text":"hi"}`: the prefix stands for its
      // first member and the second name, the first zero closes the value and the second closes
      // the block. A client that switches between the two forms thus causes no false change.
      hash.Update(kTextBlock);
      hash.Update(content);
      hash.Update(kZero);
      hash.Update(kZero);
      (assistant ? units_.composition.assistant_text : units_.composition.user_text) += size(*message.content);
    } else if (!message.blocks.empty()) {
      for (const Span& block : message.blocks) {
        if (startsWith(body_, block, '{')) {
          combine(ttl, writeFields(hash, body_, block));
          classify(block, assistant);
        } else {
          hash.Update(textOf(body_, block));
          units_.composition.other += size(block);
        }
        hash.Update(kZero);
      }
    } else {
      // Reached for an empty array, null or any other shape, which is hashed as it stands. Without
      // content the hash covers the role alone.
      hash.Update(content);
      if (message.content) units_.composition.other += size(*message.content);
    }
    add(sum(hash), ttl);
  }

  // Books the block's full byte length, punctuation and marker included, under one kind; only
  // media inside a tool result is split off.
  void classify(const Span& block, bool assistant) {
    Composition& comp = units_.composition;
    const std::vector<Span> fields = members(body_, block);
    const std::string type = str(body_, first(fields, "type"));
    int64_t length = size(block);
    if (type == "text") {
      (assistant ? comp.assistant_text : comp.user_text) += length;
    } else if (type == "image" || type == "document") {
      comp.AddMedia(length);
    } else if (type == "thinking" || type == "redacted_thinking") {
      comp.thinking += length;
    } else if (type == "tool_use" || type == "server_tool_use") {
      const std::string name = str(body_, first(fields, "name"));
      // Later results name only the id, so the tool's name is remembered here. This depends on
      // messages being visited in order; a result whose call was not seen before goes under "?".
      if (const std::string id = str(body_, first(fields, "id")); !id.empty()) tool_names_[id] = name;
      comp.tool_use[name] += length;
    } else if (type == "tool_result") {
      const std::string name = ValueOr(tool_names_, str(body_, first(fields, "tool_use_id")), std::string("?"));
      if (const Span* content = first(fields, "content"); content && startsWith(body_, *content, '[')) {
        for (const Span& part : elements(body_, *content)) {
          if (!startsWith(body_, part, '{')) continue;
          const std::string part_type = str(body_, first(members(body_, part), "type"));
          if (part_type == "image" || part_type == "document") {
            comp.AddMedia(size(part));
            // Media is moved, not counted twice: a result of 1000 bytes with an 800-byte image
            // gives 800 to media and 200 to the tool.
            length -= size(part);
          }
        }
      }
      comp.tool_result[name] += length;
    } else {
      comp.other += length;
    }
  }

  template <class Map, class Value>
  static Value ValueOr(const Map& map, const std::string& key, Value fallback) {
    const auto found = map.find(key);
    return found == map.end() ? fallback : found->second;
  }

  const std::string_view body_;
  PromptUnits& units_;
  std::map<std::string, std::string> tool_names_;
};

}  // namespace

std::string ShortHash(std::string_view bytes) { return Hex(Sha256(bytes).substr(0, 6)); }

// Tries a JSON object with `session_id` first, then the text after the last "_session_", and at
// last a hash of the whole id, so that equal ids still group together. For example,
// "u_session_abc" gives "abc".
std::string SessionFromUserID(std::string_view user_id) {
  if (user_id.empty()) return "";
  struct Embedded {
    std::string session_id;
    void Fields(json::Fields& field) { field("session_id", session_id); }
  };
  if (Trim(user_id).starts_with('{')) {
    if (const auto embedded = json::TryDecode<Embedded>(user_id); embedded && !embedded->session_id.empty()) {
      return embedded->session_id;
    }
  }
  constexpr std::string_view kMark = "_session_";
  if (const size_t at = user_id.rfind(kMark); at != user_id.npos) return std::string(user_id.substr(at + kMark.size()));
  return "uid:" + ShortHash(user_id);
}

PromptUnits AnalyseRequest(std::string_view body) {
  PromptUnits units;
  const Request request = parseRequest(body);
  Analyser(body, units).Run(request);
  return units;
}

// The lock is held from lookup to insertion, and the comparison comes before the insertion, or the
// request would match itself in full.
PrefixHistory::Match PrefixHistory::Observe(const std::string& key, const Strings& hashes) {
  auto state = state_.Lock();
  if (!state->lists.contains(key)) {
    state->order.push_back(key);
    state->lists[key];
    // Keys leave in the order they were first seen, not last used. The new key stands at the back,
    // so it is not the one evicted.
    while (state->order.size() > kKeys) {
      state->lists.erase(state->order.front());
      state->order.pop_front();
    }
  }
  std::deque<Strings>& lists = state->lists[key];
  Match match;
  for (const Strings& earlier : lists) {
    // The count of equal leading hashes is also the index of the first that differs. For A B C D
    // against A B X and A B C the counts are 2 and 3, so `first_changed` is 3 and `prev_blocks` 3.
    // On a tie the older list stays.
    const auto [ours, theirs] = std::ranges::mismatch(hashes, earlier);
    const int common = static_cast<int>(ours - hashes.begin());
    if (match.first_changed == -1 || common > match.first_changed) {
      match.first_changed = common;
      match.prev_blocks = static_cast<int>(earlier.size());
    }
  }
  lists.push_back(hashes);
  while (lists.size() > kPerKey) lists.pop_front();
  return match;
}

void ObserveRequest(PrefixHistory& history, std::string_view body, std::string_view session_header, JournalLine& line) {
  std::optional<PromptUnits> units;
  // On a parse failure only the flag and the header's session are set, and the history is not
  // touched.
  if (Try([&] { units = AnalyseRequest(body); })) {
    line.parse_error = true;
    line.session = session_header;
    return;
  }
  try {
    line.model = units->model;
    line.session = SessionFromUserID(units->user_id);
    // The id in the body takes precedence; the header serves when the body names no session.
    if (line.session.empty()) line.session = session_header;
    line.n_blocks = static_cast<int>(units->hashes.size());
    if (units->has_tools) line.tools = units->hashes.front();
    line.system.assign(units->hashes.begin() + static_cast<ptrdiff_t>(units->system_from),
                       units->hashes.begin() + static_cast<ptrdiff_t>(units->messages_from));
    line.messages.assign(units->hashes.begin() + static_cast<ptrdiff_t>(units->messages_from), units->hashes.end());
    line.cache_control = units->cache_control;
    line.cache_ttl = units->cache_ttl;
    line.composition = units->composition;
    // The zero byte keeps session and model apart, so that two different pairs do not run together
    // into one key.
    const auto match = history.Observe(line.session + '\0' + line.model, units->hashes);
    line.first_changed = match.first_changed;
    line.prev_blocks = match.prev_blocks;
  } catch (const std::exception& error) {
    // Fields that were assigned before the failure keep their values.
    line.parse_error = true;
    log::Debug("cacheproxy: разбор запроса не удался", "err", error.what());
  }
}

}  // namespace orvane::metering
