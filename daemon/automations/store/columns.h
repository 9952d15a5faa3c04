// The columns of a table that hold fields of an API message, listed once for both reading and writing. Immutable.
#pragma once

#include <variant>

#include "base/sqlite.h"
#include "base/text.h"

namespace google::protobuf {
class Descriptor;
class FieldDescriptor;
class Message;
}  // namespace google::protobuf

namespace orvane::automations {

class Columns {
 public:
  using Message = google::protobuf::Message;
  using Value = std::variant<int64_t, double, std::string_view>;

  struct Column {
    Column(const char* name) : name(name), field(name) {}
    Column(const char* name, const char* field) : name(name), field(field) {}
    const char *name, *field;
  };

  // `extra` columns follow the message's in every statement; their values are the caller's to bind and to read.
  Columns(const google::protobuf::Descriptor* type, std::initializer_list<Column> columns,
          std::initializer_list<const char*> extra = {});
  // These columns of the message, and then `more`, with `extra` after them all.
  Columns With(std::initializer_list<Column> more, std::initializer_list<const char*> extra = {}) const;

  const std::string& names() const { return names_; }                // "a, b"
  const std::string& placeholders() const { return placeholders_; }  // "?, ?"
  const std::string& assignments() const { return assignments_; }    // "a = ?, b = ?"

  // "INSERT INTO <table> (a, b) VALUES (?, ?)"
  std::string InsertInto(std::string_view table) const;

  // Texts point into `message`.
  std::vector<Value> Of(const Message& message) const;

  void Read(const sqlite::Row& row, Message& message, auto&... extra) const {
    [[maybe_unused]] int column = readFields(row, message);
    ((extra = row.Get<std::remove_reference_t<decltype(extra)>>(column++)), ...);
  }

 private:
  Columns(const google::protobuf::Descriptor* type) : type_(type) {}
  void add(std::initializer_list<Column> columns);
  void finish(std::initializer_list<const char*> extra);
  int readFields(const sqlite::Row& row, Message& message) const;

  const google::protobuf::Descriptor* type_;
  std::vector<const google::protobuf::FieldDescriptor*> fields_;
  Strings columns_;  // the message's, without the extra ones
  std::string names_, placeholders_, assignments_;
};

}  // namespace orvane::automations
