// SQLite. Values always travel as "?" parameters: integers, enums, bools, doubles, texts, Blobs, optionals (NULL when
// empty), variants, and a vector, which stands for all its elements (see Placeholders). Every connection also has the
// aggregate saturating_sum(x), a SUM that stops at the ends of the 64-bit range instead of failing.
//
//   for (const sqlite::Row& row : db.Query("SELECT id, size FROM files WHERE dir = ?", dir)) row.Scan(id, size);
//   db.Transaction([&] { db.Exec("DELETE FROM files WHERE id = ?", id); });
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/path.h"

struct sqlite3;
struct sqlite3_stmt;

namespace orvane::sqlite {

inline constexpr Sentinel ErrConstraint{"constraint failed"};
inline constexpr Sentinel ErrCorrupt{"database disk image is malformed"};

struct Blob {
  std::string_view bytes;
};

// "?, ?, ?"
std::string Placeholders(size_t count);

// The current row of a query. NULL reads as 0 or "", unless it is read into an optional.
class Row {
 public:
  bool IsNull(int column) const;
  int64_t Int(int column) const;
  double Double(int column) const;
  std::string Text(int column) const;  // also the bytes of a blob

  template <class T>
  T Get(int column) const {
    if constexpr (requires(T value) { value.has_value(); }) {
      return IsNull(column) ? T() : T(Get<typename T::value_type>(column));
    } else if constexpr (std::is_floating_point_v<T>) {
      return Double(column);
    } else if constexpr (std::is_scalar_v<T>) {
      return static_cast<T>(Int(column));
    } else {
      return Text(column);
    }
  }

  // The columns, from the first, into `values`.
  template <class... T>
  void Scan(T&... values) const {
    int column = 0;
    ((values = Get<T>(column++)), ...);
  }

 protected:
  sqlite3_stmt* statement_ = nullptr;
};

class Database;

// A query under way. It holds its database's lock, so don't keep it.
class Rows : public Row {
 public:
  template <class... Args>
  Rows(Database& db, std::string_view sql, const Args&... args) : Rows(Unbound{}, db, sql) {
    (bind(args), ...);
  }
  Rows(const Rows&) = delete;
  ~Rows();

  // Moves to the next row; false after the last.
  bool Next();

  struct Iterator {
    Rows* rows;
    const Row& operator*() const { return *rows; }
    void operator++() { rows = rows->Next() ? rows : nullptr; }
    bool operator==(const Iterator&) const = default;
  };
  Iterator begin() { return {Next() ? this : nullptr}; }
  Iterator end() { return {nullptr}; }

 private:
  struct Unbound {};
  Rows(Unbound, Database& db, std::string_view sql);

  template <class T>
  void bind(const T& value) {
    if constexpr (std::is_null_pointer_v<T>) {
      bindNull();
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      bindBytes(value, true);
    } else if constexpr (std::is_same_v<T, Path>) {
      bindBytes(value.native(), true);
    } else if constexpr (std::is_same_v<T, Blob>) {
      bindBytes(value.bytes, false);
    } else if constexpr (std::is_floating_point_v<T>) {
      bindDouble(value);
    } else if constexpr (std::is_scalar_v<T>) {
      bindInt(static_cast<int64_t>(value));
    } else if constexpr (requires { value.has_value(); }) {
      value ? bind(*value) : bindNull();
    } else if constexpr (requires { value.valueless_by_exception(); }) {
      std::visit([this](const auto& held) { bind(held); }, value);
    } else {
      for (const auto& element : value) bind(element);
    }
  }
  void bindNull();
  void bindInt(int64_t value);
  void bindDouble(double value);
  void bindBytes(std::string_view bytes, bool is_text);

  Database& db_;
  std::unique_lock<std::recursive_mutex> lock_;
  std::string sql_;
  int bound_ = 0;
};

struct Options {
  bool read_only = false;  // otherwise a missing file is created, mode 0600
  bool wal = true;
  Duration busy_timeout = 5s;
};

// One connection. Thread-safe: a query or a transaction keeps other threads out until it ends. Statements are cached.
class Database {
 public:
  // `path` is a plain path, never a URI.
  explicit Database(const Path& path, const Options& options = {});
  ~Database() { Close(); }

  // Between these two, every operation throws "database is closed".
  void Close();
  void Reopen();

  template <class... Args>
  [[nodiscard]] Rows Query(std::string_view sql, const Args&... args) {
    return Rows(*this, sql, args...);
  }

  // The first column of the first row.
  template <class T, class... Args>
  std::optional<T> QueryValue(std::string_view sql, const Args&... args) {
    Rows rows(*this, sql, args...);
    return rows.Next() ? std::optional<T>(rows.Get<T>(0)) : std::nullopt;
  }

  // `read(row)` of the first row, and of every row.
  template <class Read, class... Args>
  auto QueryOne(Read read, std::string_view sql, const Args&... args) {
    Rows rows(*this, sql, args...);
    return rows.Next() ? std::optional(read(rows)) : std::nullopt;
  }
  template <class Read, class... Args>
  auto QueryAll(Read read, std::string_view sql, const Args&... args) {
    std::vector<std::invoke_result_t<Read, const Row&>> all;
    for (const Row& row : Rows(*this, sql, args...)) all.push_back(read(row));
    return all;
  }

  // One statement. Exec returns the number of rows changed, Insert the new row's id.
  template <class... Args>
  int64_t Exec(std::string_view sql, const Args&... args) {
    Rows rows(*this, sql, args...);
    return finish(rows);
  }
  template <class... Args>
  int64_t Insert(std::string_view sql, const Args&... args) {
    Rows rows(*this, sql, args...);
    finish(rows);
    return lastRowId();
  }

  // Any number of statements, without parameters.
  void Script(const std::string& sql);

  // Commits when `body` returns and rolls back when it throws. May be nested. Returns what `body` does.
  template <class Body>
  auto Transaction(Body body) {
    if constexpr (std::is_void_v<decltype(body())>) {
      transact(body);
    } else {
      std::optional<decltype(body())> result;
      transact([&] { result.emplace(body()); });
      return std::move(*result);
    }
  }

  // Runs `body` with the connection to itself; its statements are interrupted when `ctx` ends.
  void Interruptibly(const Context& ctx, const std::function<void()>& body);

  int UserVersion();
  bool HasColumn(std::string_view table, std::string_view column);

  // Step N turns user_version N-1 into N, in a transaction of its own; a failure reads "step N: ...". A database that
  // is already further along is left alone.
  using Migration = std::function<void(Database&)>;
  void Migrate(std::span<const Migration> steps);

 private:
  friend class Rows;

  sqlite3* handle() const;
  void check(int result) const;
  int64_t finish(Rows& rows);
  int64_t lastRowId() const;
  void transact(const std::function<void()>& body);

  const Path path_, wal_path_ = path_.native() + "-wal";
  const Options options_;
  std::recursive_mutex mutex_;  // guards the rest
  sqlite3* handle_ = nullptr;
  std::map<std::string, sqlite3_stmt*> idle_statements_;
};

}  // namespace orvane::sqlite
