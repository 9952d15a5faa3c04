/*
 * Maps fields of a protobuf message to SQL columns and back through reflection. The constructor
 * looks each field up once, and finish() builds the SQL fragments from the same list. Of() and
 * readFields() then walk fields_ in that order, so the nth value belongs to the nth name.
 */
#include "automations/store/columns.h"

#include <google/protobuf/message.h>

#include <cmath>

#include "base/text.h"

namespace orvane::automations {
namespace {

using Field = google::protobuf::FieldDescriptor;

Columns::Value valueOf(const Columns::Message& message, const Field* field) {
  const auto& reflection = *message.GetReflection();
  switch (field->cpp_type()) {
    case Field::CPPTYPE_STRING:
      return reflection.GetStringReference(message, field, nullptr);
    case Field::CPPTYPE_DOUBLE: {
      // SQLite would store a NaN as NULL, which the columns refuse.
      const double number = reflection.GetDouble(message, field);
      // An infinity becomes 0 as well, not only a NaN.
      return std::isfinite(number) ? number : 0.0;
    }
    case Field::CPPTYPE_BOOL:
      return int64_t{reflection.GetBool(message, field)};
    case Field::CPPTYPE_ENUM:
      return int64_t{reflection.GetEnumValue(message, field)};
    case Field::CPPTYPE_INT32:
      return int64_t{reflection.GetInt32(message, field)};
    case Field::CPPTYPE_UINT32:
      return int64_t{reflection.GetUInt32(message, field)};
    // Left for int64 fields. Protobuf treats a getter that does not fit the field's type as a
    // fatal error, so a list must not name a float, uint64, message or repeated field.
    default:
      return reflection.GetInt64(message, field);
  }
}

void setField(Columns::Message& message, const Field* field, const sqlite::Row& row, int column) {
  const auto& reflection = *message.GetReflection();
  switch (field->cpp_type()) {
    case Field::CPPTYPE_STRING:
      // An empty text is not set, so a field that tracks presence stays absent in a fresh message.
      if (std::string text = row.Text(column); !text.empty()) reflection.SetString(&message, field, std::move(text));
      return;
    case Field::CPPTYPE_DOUBLE:
      return reflection.SetDouble(&message, field, row.Double(column));
    case Field::CPPTYPE_BOOL:
      return reflection.SetBool(&message, field, row.Int(column) != 0);
    case Field::CPPTYPE_ENUM:
      return reflection.SetEnumValue(&message, field, row.Get<int>(column));
    case Field::CPPTYPE_INT32:
      return reflection.SetInt32(&message, field, row.Get<int32_t>(column));
    case Field::CPPTYPE_UINT32:
      return reflection.SetUInt32(&message, field, row.Get<uint32_t>(column));
    default:
      return reflection.SetInt64(&message, field, row.Int(column));
  }
}

}  // namespace

Columns::Columns(const google::protobuf::Descriptor* type, std::initializer_list<Column> columns,
                 std::initializer_list<const char*> extra)
    : type_(type) {
  add(columns);
  finish(extra);
}

Columns Columns::With(std::initializer_list<Column> more, std::initializer_list<const char*> extra) const {
  Columns with(type_);
  with.fields_ = fields_;
  // Only the message's columns are carried over. This list's own `extra` names are in names_ but
  // not in columns_, so they are dropped unless passed again.
  with.columns_ = columns_;
  with.add(more);
  with.finish(extra);
  return with;
}

void Columns::add(std::initializer_list<Column> columns) {
  for (const Column& column : columns) {
    fields_.push_back(type_->FindFieldByName(column.field));
    if (!fields_.back()) throw Error("{} has no field {}", type_->name(), column.field);
    columns_.emplace_back(column.name);
  }
}

void Columns::finish(std::initializer_list<const char*> extra) {
  Strings names = columns_;
  names.insert(names.end(), extra.begin(), extra.end());
  names_ = Join(names, ", ");
  placeholders_ = sqlite::Placeholders(names.size());
  // For a and b, Join gives "a = ?, b" and the tail makes it "a = ?, b = ?". A list therefore
  // needs at least one name.
  assignments_ = Join(names, " = ?, ") + " = ?";
}

std::string Columns::InsertInto(std::string_view table) const {
  return fmt::format("INSERT INTO {} ({}) VALUES ({})", table, names_, placeholders_);
}

std::vector<Columns::Value> Columns::Of(const Message& message) const {
  std::vector<Value> values;
  values.reserve(fields_.size());
  for (const Field* field : fields_) values.push_back(valueOf(message, field));
  return values;
}

// Returns the index of the first extra column, where Read() goes on: six fields take 0 to 5, and
// the result is 6.
int Columns::readFields(const sqlite::Row& row, Message& message) const {
  int column = 0;
  for (const Field* field : fields_) setField(message, field, row, column++);
  return column;
}

}  // namespace orvane::automations
