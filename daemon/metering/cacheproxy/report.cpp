/*
 * Loads the journal into time-ordered rows, then walks them once per section, adding up and
 * printing. Costs are counted in units of one uncached input token, not in money, and a section
 * gets its share of the bill by dividing its units by billed_. The totals section fills billed_,
 * so it has to run first. The rebuild section leans on the time order, since it compares a request
 * with the one before it. An empty period ends in Report before a Reporter exists, which lets the
 * totals read the first and last row.
 */
#include "metering/cacheproxy/report.h"

#include <cmath>
#include <set>
#include <unordered_map>

#include "base/files.h"
#include "metering/cacheproxy/journal.h"

namespace orvane::metering {
namespace {

constexpr size_t kLineMaxBytes = 64 * MiB;
// The section headings print 20k and 200k from literals of their own, so change those along with
// these.
constexpr double kRebuildTokens = 20'000, kLongContext = 200'000;

struct Row {
  JournalLine line;
  Time at;
};

// Cache writes billed at the 5-minute rate. Any part of cache_write that the two lifetimes do not
// account for is added here: 1000 written, with 200 as 5m and 300 as 1h, leaves 500, so the result
// is 700. Without a split the whole write counts as 5m. The floor at zero keeps a split larger
// than its total from lowering the figure.
double writes5m(const TokenUsage& u) {
  const double rest = static_cast<double>(u.cache_write - u.cache_write_5m - u.cache_write_1h);
  return static_cast<double>(u.cache_write_5m) + std::max(rest, 0.0);
}
double writeCost(const TokenUsage& u) { return 1.25 * writes5m(u) + 2.0 * static_cast<double>(u.cache_write_1h); }
double readCost(const TokenUsage& u) { return 0.1 * static_cast<double>(u.cache_read); }
// 100 input, 1000 written for an hour, 10,000 read and 50 output make 100 + 2000 + 1000 + 250 =
// 3350 units. The sections below repeat these weights, so they have to change together.
double cost(const TokenUsage& u) {
  return static_cast<double>(u.input_tokens) + writeCost(u) + readCost(u) + 5.0 * static_cast<double>(u.output_tokens);
}
double ctxTokens(const TokenUsage& u) { return static_cast<double>(u.input_tokens + u.cache_write + u.cache_read); }

std::string pct(double part, double whole) {
  if (whole == 0) return "  —  ";
  return fmt::format("{:5.1f}%", part * 100 / whole);
}

std::string localTime(Time t) { return TimeZone::Local().Format("%Y-%m-%d %H:%M", t); }

// Lower bounds are inclusive: a pause of exactly 5 minutes is in the middle class, one of exactly
// 60 in the last.
std::string gap(Duration pause) {
  if (pause < 5min) return "<5м";
  if (pause < 60min) return "5–60м";
  return ">60м";
}

// Maps a block's index in the prompt to its section. All tools together take one block, each
// system entry takes one, and the rest are messages. With tools and two system entries, 0 is
// tools, 1 is system[0], 2 is system[1] and 3 onwards is messages; without tools, 0 is already
// system[0].
std::string blockKind(int position, const JournalLine& line) {
  int system_from = line.tools.empty() ? 0 : 1;
  if (!line.tools.empty() && position == 0) return "tools";
  const int system_end = system_from + static_cast<int>(line.system.size());
  if (position >= system_end) return "messages";
  return fmt::format("system[{}]", position - system_from);
}

// The order of the tests matters: a change at block 0 with fewer than four messages is taken for a
// new thread before it can be put down to the client. An index below zero, or at or past
// prev_blocks, means that no earlier block differed: with prev_blocks at 5, index 5 is merely the
// first added block, while index 4 is a change.
std::string cause(const JournalLine& line) {
  if (line.first_changed == 0 && line.messages.size() < 4) return "новый тред (сабагент), не перестройка";
  if (line.first_changed < 0 || line.first_changed >= line.prev_blocks) {
    return "префикс тот же, кэш не прочитан (TTL/сервер)";
  }
  return "клиент изменил префикс: " + blockKind(line.first_changed, line);
}

std::vector<Row> readRows(const Context& ctx, const std::vector<Path>& paths, Time since) {
  std::vector<Row> rows;
  for (const Path& path : paths) {
    std::optional<File> file = File::OpenRegular(path);  // a missing one is no error
    if (!file) continue;
    BufferedReader reader(*file);
    try {
      while (const auto line = reader.ReadLine(ctx, kLineMaxBytes)) {
        // An overlong line fails the whole report, with the path in the error, whereas one that
        // does not decode or has no valid time is skipped.
        if (line->too_long) throw Error("token too long");
        JournalLine decoded;
        if (json::DecodeInto(line->text, decoded)) continue;
        const auto at = ParseRfc3339(decoded.ts);
        if (!at || (since != Time{} && *at < since)) continue;
        rows.push_back({std::move(decoded), *at});
      }
    } catch (const Error& error) {
      throw error.Wrap("{}", path);
    }
  }
  // Files may overlap in time, so all rows are sorted together. Rows with equal times keep the
  // order in which they were read.
  std::ranges::stable_sort(rows, {}, &Row::at);
  return rows;
}

class Reporter {
 public:
  Reporter(const Context& ctx, Writer& out, std::vector<Row> rows) : ctx_(ctx), out_(out), rows_(std::move(rows)) {}

  void Run() {
    totals();
    contextBuckets();
    rebuilds();
    composition(fmt::format("состав контекста (все запросы)"), false);
    composition(fmt::format("состав контекста (контекст > {}k)", 200), true);
    sessions();
  }

 private:
  template <class... Args>
  void print(fmt::format_string<Args...> format, Args&&... args) {
    Try([&] { out_.Write(ctx_, fmt::format(format, std::forward<Args>(args)...)); });
  }

  void totals() {
    std::set<std::string> sessions, windows;
    std::map<int, int> statuses;
    double input = 0, w5m = 0, w1h = 0, reads = 0, output = 0;
    for (const Row& row : rows_) {
      if (!row.line.session.empty()) sessions.insert(row.line.session);
      if (!row.line.window.empty()) windows.insert(row.line.window);
      ++statuses[row.line.status];
      // Rows without usage still count as requests and in the sets and statuses above, but add
      // nothing to the bill.
      if (!row.line.usage) continue;
      const TokenUsage& u = *row.line.usage;
      billed_ += cost(u);
      input += static_cast<double>(u.input_tokens);
      w5m += writes5m(u);
      w1h += static_cast<double>(u.cache_write_1h);
      reads += static_cast<double>(u.cache_read);
      output += static_cast<double>(u.output_tokens);
    }
    print("период {} — {}, запросов {}, сессий {}, окон {}\n", localTime(rows_.front().at), localTime(rows_.back().at),
          rows_.size(), sessions.size(), windows.size());
    Strings codes;
    for (const auto& [code, count] : statuses) codes.push_back(fmt::format("{}×{}", code, count));
    print("статусы: {}\n\n", Join(codes, " "));
    print("счёт (оценка, не биллинг: ввод ×1, запись 5m ×1.25, 1h ×2, чтение ×0.1, вывод ×5):\n");
    // These are the weights of cost(), and w5m already holds the unsplit writes, so the five
    // shares add up to the whole bill apart from rounding.
    print("  {}  чтение кэша       {} ток.\n", pct(0.1 * reads, billed_), FormatTokens(reads));
    print("  {}  запись кэша 1h    {} ток.\n", pct(2 * w1h, billed_), FormatTokens(w1h));
    print("  {}  запись кэша 5m    {} ток.\n", pct(1.25 * w5m, billed_), FormatTokens(w5m));
    print("  {}  вывод             {} ток.\n", pct(5 * output, billed_), FormatTokens(output));
    print("  {}  ввод без кэша     {} ток.\n\n", pct(input, billed_), FormatTokens(input));
  }

  void contextBuckets() {
    // Half-open ranges, so a context of exactly 200,000 tokens falls in the second bucket and is
    // counted once.
    constexpr struct {
      const char* label;
      double from, below;
    } kBuckets[] = {{"< 200k", 0, 200'000},
                    {"200–300k", 200'000, 300'000},
                    {"300–500k", 300'000, 500'000},
                    {"> 500k", 500'000, INFINITY}};
    double sums[4] = {}, beyond = 0;
    int counts[4] = {};
    for (const Row& row : rows_) {
      if (!row.line.usage) continue;
      const TokenUsage& u = *row.line.usage;
      const double size = ctxTokens(u);
      for (int i = 0; i < 4; ++i) {
        if (size >= kBuckets[i].from && size < kBuckets[i].below) {
          sums[i] += readCost(u);
          ++counts[i];
        }
      }
      // Prices the part of the context past the limit, but no more than was read from the cache. A
      // context of 250,000 with 240,000 read has 50,000 beyond, worth 5000 units; with 30,000
      // read, just those 30,000 count.
      if (size > kLongContext) beyond += 0.1 * std::min(size - kLongContext, static_cast<double>(u.cache_read));
    }
    print("чтение кэша по размеру контекста:\n");
    for (int i = 0; i < 4; ++i) {
      print("  {} счёта  {:5d} запросов  {}\n", pct(sums[i], billed_), counts[i], kBuckets[i].label);
    }
    print("  {} счёта — чтение токенов сверх {}k\n\n", pct(beyond, billed_), 200);
  }

  void rebuilds() {
    struct Group {
      int n = 0;
      double write = 0, units = 0;
    };
    std::unordered_map<std::string, Time> last;
    std::unordered_map<std::string, Group> groups;
    double written = 0;
    for (const Row& row : rows_) {
      if (!row.line.usage || row.line.session.empty()) continue;
      const TokenUsage& u = *row.line.usage;
      // Includes first writes and small ones, which enter no group, so the groups' shares need not
      // reach 100%.
      written += static_cast<double>(u.cache_write);
      // Models are followed apart within a session. The NUL keeps the two parts from running
      // together, as "ab" + "c" and "a" + "bc" would.
      const std::string key = row.line.session + '\0' + row.line.model;
      if (const auto earlier = last.find(key);
          earlier != last.end() && static_cast<double>(u.cache_write) >= kRebuildTokens) {
        Group& group = groups[cause(row.line) + " · пауза " + gap(row.at - earlier->second)];
        ++group.n;
        group.write += static_cast<double>(u.cache_write);
        group.units += writeCost(u);
      }
      // Set after the lookup, and for small writes too: the pause runs from the preceding request,
      // not from the preceding rebuild.
      last[key] = row.at;
    }
    print("перестройки (запись ≥{}k в продолжении сессии), записано всего {} ток.:\n", 20, FormatTokens(written));
    std::vector<std::pair<std::string, Group>> sorted(groups.begin(), groups.end());
    std::ranges::sort(sorted, [](const auto& a, const auto& b) { return a.second.write > b.second.write; });
    for (const auto& [label, group] : sorted) {
      print("  {:5.1f}% записи  {} счёта  {:4d} раз  {}\n", group.write * 100 / std::max(written, 1.0),
            pct(group.units, billed_), group.n, label);
    }
    print("\n");
  }

  void composition(const std::string& title, bool long_only) {
    std::map<std::string, double> shares;
    int considered = 0, measured = 0;
    int64_t media = 0, media_n = 0;
    for (const Row& row : rows_) {
      if (!row.line.usage || row.line.status != 200) continue;
      const TokenUsage& u = *row.line.usage;
      if (long_only && ctxTokens(u) <= kLongContext) continue;
      // Counts the requests that pass the filters; measured counts those of them whose composition
      // has a size above zero.
      ++considered;
      if (!row.line.composition) continue;
      const Composition& c = *row.line.composition;
      std::vector<std::pair<std::string, double>> parts = {
          {"tools (схемы)", c.tools},  {"system", c.system},
          {"текст user", c.user_text}, {"текст assistant", c.assistant_text},
          {"thinking", c.thinking},    {"прочее", c.other}};
      for (const auto& [name, bytes] : c.tool_use) parts.emplace_back("tool_use " + name, bytes);
      for (const auto& [name, bytes] : c.tool_result) parts.emplace_back("tool_result " + name, bytes);
      double total = 0;
      for (const auto& part : parts) total += part.second;
      if (total <= 0) continue;
      ++measured;
      // Usage gives one figure for all cache reads, so it is spread over the parts by their bytes:
      // of 1000 tokens read, a part with 300 of 600 bytes gets 500. Media is left out of the total
      // and reported by itself.
      for (const auto& [name, bytes] : parts) shares[name] += static_cast<double>(u.cache_read) * bytes / total;
      media += c.media;
      media_n += c.media_n;
    }
    print("{}, запросов с составом: {} из {}\n", title, measured, considered);
    // Returning here also keeps the average in the last line from dividing by zero.
    if (measured == 0) return print("  нет строк с composition (журнал старше расширения наблюдателя)\n\n");
    double whole = 0;
    for (const auto& share : shares) whole += share.second;
    // Without any cache reads the shares are all 0, and the floor turns 0/0 into 0%.
    whole = std::max(whole, 1.0);
    const auto part = [&](const std::string& name, double share) {
      print("  {:5.1f}% чтения  {} счёта  {}\n", share * 100 / whole, pct(0.1 * share, billed_), name);
    };
    for (const char* name : {"tools (схемы)", "system", "текст user", "текст assistant", "thinking"}) {
      part(name, shares[name]);
    }
    for (const std::string prefix : {"tool_use ", "tool_result "}) {
      std::vector<std::pair<std::string, double>> tools;
      double sum = 0;
      for (const auto& [name, share] : shares) {
        if (!name.starts_with(prefix)) continue;
        tools.emplace_back(name.substr(prefix.size()), share);
        sum += share;
      }
      // The sum covers all tools of the kind, those past the ten listed below as well.
      part(std::string(TrimRight(prefix, " ")) + ", всего", sum);
      std::ranges::sort(tools, [](const auto& a, const auto& b) { return a.second > b.second; });
      for (size_t i = 0; i < tools.size() && i < 10; ++i) {
        print("      {:5.1f}% чтения  {}\n", tools[i].second * 100 / whole, tools[i].first);
      }
      if (tools.size() > 10) print("        … ещё {}\n", tools.size() - 10);
    }
    part("прочее", shares["прочее"]);
    print("  вне пропорции: media {} блоков, {} байт base64 на запрос в среднем\n\n", media_n,
          FormatTokens(static_cast<double>(media) / measured));
  }

  void sessions() {
    struct Group {
      std::string id;
      double units = 0, max_ctx = 0;
      int n = 0;
      std::set<std::string> windows;
    };
    std::map<std::string, Group> groups;
    for (const Row& row : rows_) {
      if (!row.line.usage) continue;
      // Rows without a session id share one group, which gets a label of its own when printed.
      Group& group = groups[row.line.session];
      group.id = row.line.session;
      group.units += cost(*row.line.usage);
      ++group.n;
      group.max_ctx = std::max(group.max_ctx, ctxTokens(*row.line.usage));
      if (!row.line.window.empty()) group.windows.insert(row.line.window);
    }
    std::vector<Group> sorted;
    for (auto& [id, group] : groups) sorted.push_back(std::move(group));
    std::ranges::sort(sorted, [](const Group& a, const Group& b) { return a.units > b.units; });
    print("сессии по доле счёта:\n");
    for (size_t i = 0; i < sorted.size() && i < 10; ++i) {
      const Group& group = sorted[i];
      const std::string id = group.id.empty() ? "(без сессии)" : group.id.substr(0, 8);
      print("  {} счёта  {:5d} запросов  макс. контекст {}  {}  окно {}\n", pct(group.units, billed_), group.n,
            FormatTokens(group.max_ctx), id, group.windows.empty() ? "—" : Join(group.windows, ","));
    }
    if (sorted.size() > 10) print("  … ещё {}\n", sorted.size() - 10);
  }

  const Context& ctx_;
  Writer& out_;
  const std::vector<Row> rows_;
  double billed_ = 0;
};

}  // namespace

// Commas go in from the right, so the positions still to come stay valid: "1234567" becomes
// "1234,567", then "1,234,567". The sign is added last and never counts as a digit.
std::string FormatTokens(double number) {
  const int64_t whole = static_cast<int64_t>(std::nearbyint(number));  // halves to even
  std::string digits = std::to_string(whole < 0 ? -whole : whole);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<size_t>(at), ",");
  return (whole < 0 ? "-" : "") + digits;
}

void Report(const Context& ctx, Writer& out, const std::vector<Path>& paths, Time since) {
  std::vector<Row> rows = readRows(ctx, paths, since);
  if (rows.empty()) return out.Write(ctx, "журнал пуст: нет запросов за период\n");
  Reporter(ctx, out, std::move(rows)).Run();
}

}  // namespace orvane::metering
