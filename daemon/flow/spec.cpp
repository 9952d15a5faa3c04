// Reads by the rules of the Protocol Buffers JSON mapping, strictly. The shorthands follow the type of a field, never
// the name of a key, so that they cannot touch the user's own data.
#include "flow/spec.h"

#include <cmath>
#include <set>

#include "base/json.h"
#include "base/regex.h"
#include "flow/yaml/node.h"

namespace orvane::flow {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Lets shorthands accept unquoted values: a number comes back as its JSON text.
std::string plainText(const json::Value& value) { return value.is_string() ? value.AsString() : json::Encode(value); }

int dayIndex(std::string_view written) {
  const std::string day = ToLower(Trim(written));
  for (size_t index = 0; index < kDayNames.size(); ++index) {
    // Only the beginning is compared, so "Monday" and "mon" give the same index.
    if (day.starts_with(kDayNames[index])) return index;
  }
  throw Error("weekdays: unknown day {}, want mon..sun", Quote(written));
}

int parseClock(std::string_view text) {
  static const Regex clock(R"(^(\d+):(\d+))");
  if (const auto match = clock.Find(Trim(text))) {
    // Digits too large for an int become 24 or 60, which the range check below refuses like any
    // other bad time. "09:30" gives 9 * 60 + 30 = 570.
    const int hours = ParseInt<int>((*match)[1]).value_or(24), minutes = ParseInt<int>((*match)[2]).value_or(60);
    if (hours < 24 && minutes < 60) return hours * 60 + minutes;
  }
  throw Error("time {}: want HH:MM", Quote(text));
}

// Rewrites the shorthand keys into the fields of the message, on its own copy of the value. For
// example, weekdays [mon, fri] with at '09:30' becomes kind weekly, weekdays 34 (bits 1 and 5) and
// minute_of_day 570.
json::Value scheduleSugar(json::Value schedule) {
  std::string clock;
  // Has to run before the loop below, which erases daily_at.
  if (schedule.Find("daily_at")) schedule.Set("kind", "daily");
  // When both keys are present, `at` is read last and wins. They are erased because readFields
  // would otherwise look them up as fields of the message.
  for (const char* key : {"daily_at", "at"}) {
    if (const json::Value* time = schedule.Find(key)) clock = plainText(*time);
    schedule.Erase(key);
  }
  // A weekdays value that is not a list passes through untouched, so a ready-made mask can be
  // given as a number. A list sets the kind to weekly, even over a daily set above.
  if (json::Value* days = schedule.Find("weekdays"); days && days->is_array()) {
    int mask = 0;
    for (const json::Value& day : days->AsArray()) mask |= 1 << dayIndex(plainText(day));
    *days = mask;
    schedule.Set("kind", "weekly");
  }
  // Unlike the two shorthands above, this one yields to a kind that is already there.
  if (schedule.Find("every_hours") && !schedule.Find("kind")) schedule.Set("kind", "interval");
  if (!clock.empty()) schedule.Set("minute_of_day", parseClock(clock));
  return schedule;
}

Error refusal(std::string_view path, std::string_view problem) {
  return Error("spec: {}{}{}", path, path.empty() ? "" : ": ", problem);
}

// A number, or a text that holds one.
template <class Number>
Number numberOf(const json::Value& value, std::string_view path) {
  const std::string digits = plainText(value);
  const std::optional<double> real = ParseDouble(digits);
  if constexpr (std::is_integral_v<Number>) {
    // Text that parses as an integer is used directly, because a detour through double would round
    // large 64-bit values. Only the rest goes through double: 1e3 becomes 1000, while 2.5 still
    // fails and is refused.
    if (const auto whole = ParseInt<Number>(real && !ParseInt<Number>(digits) ? fmt::format("{}", *real) : digits)) {
      return *whole;
    }
    throw refusal(path, "want a whole number in range, got " + EllipsizeRunes(digits, 40));
  } else {
    // Infinity and NaN parse as doubles but are not accepted.
    if (!real || !std::isfinite(*real)) throw refusal(path, "want a number");
    return *real;
  }
}

int enumOf(const google::protobuf::EnumDescriptor& type, const json::Value& value, std::string_view path) {
  // A number is taken without checking that the enum names it, so code that needs the name, such
  // as toolsNode, has to check for itself.
  if (value.is_number()) return numberOf<int>(value, path);
  // The shared prefix comes from the first value: TOOLS_PRESET_UNSPECIFIED leaves TOOLS_PRESET_.
  // So "edit-and-commands" is looked up as TOOLS_PRESET_EDIT_AND_COMMANDS, and the full name works
  // as well.
  const std::string prefix(TrimSuffix(type.value(0)->name(), "UNSPECIFIED"));
  const std::string word = plainText(value);
  const auto* named =
      type.FindValueByName(word.starts_with(prefix) ? word : prefix + ToUpper(ReplaceAll(word, "-", "_")));
  if (!named) throw refusal(path, "invalid value " + Quote(word));
  return named->number();
}

void fillValue(google::protobuf::Value& into, const json::Value& value);

void fillStruct(google::protobuf::Struct& into, const json::Value& object) {
  // Indexing the map creates the entry that is then filled; fillValue comes back here for nested
  // objects.
  for (const auto& [key, member] : object.AsObject()) fillValue((*into.mutable_fields())[key], member);
}

void fillValue(google::protobuf::Value& into, const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::kNull:
      return into.set_null_value(google::protobuf::NULL_VALUE);
    case json::Kind::kBool:
      return into.set_bool_value(value.AsBool());
    case json::Kind::kNumber:
      return into.set_number_value(value.AsDouble());
    case json::Kind::kString:
      return into.set_string_value(value.AsString());
    case json::Kind::kObject:
      return fillStruct(*into.mutable_struct_value(), value);
    case json::Kind::kArray:
      // Asking for the mutable list already selects the list kind, so an empty array stays an
      // empty list and does not become an unset value.
      google::protobuf::ListValue& list = *into.mutable_list_value();
      for (const json::Value& item : value.AsArray()) fillValue(*list.add_values(), item);
  }
}

void readMessage(Message& message, const json::Value& value, const std::string& path);

// Sets a singular field, or adds to a repeated one.
void readValue(Message& message, const FieldDescriptor* field, const json::Value& value, const std::string& path) {
  const google::protobuf::Reflection& fields = *message.GetReflection();
  const bool add = field->is_repeated();
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return readMessage(add ? *fields.AddMessage(&message, field) : *fields.MutableMessage(&message, field), value,
                         path);
    case FieldDescriptor::CPPTYPE_STRING:
      // Nothing is converted to text: a bare 5 for a name is refused, and '5' is accepted.
      if (!value.is_string()) throw refusal(path, "want text (quote a number or a boolean)");
      return add ? fields.AddString(&message, field, value.AsString())
                 : fields.SetString(&message, field, value.AsString());
    case FieldDescriptor::CPPTYPE_ENUM: {
      const int number = enumOf(*field->enum_type(), value, path);
      return add ? fields.AddEnumValue(&message, field, number) : fields.SetEnumValue(&message, field, number);
    }
    case FieldDescriptor::CPPTYPE_BOOL:
      if (!value.is_bool()) throw refusal(path, "want true or false");
      return fields.SetBool(&message, field, value.AsBool());
    case FieldDescriptor::CPPTYPE_UINT32:
      return fields.SetUInt32(&message, field, numberOf<uint32_t>(value, path));
    case FieldDescriptor::CPPTYPE_UINT64:
      return fields.SetUInt64(&message, field, numberOf<uint64_t>(value, path));
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return fields.SetDouble(&message, field, numberOf<double>(value, path));
    default:
      throw refusal(path, "cannot be written in a spec");
  }
}

void readField(Message& message, const FieldDescriptor* field, const json::Value& value, const std::string& path) {
  // Map fields also report themselves as repeated, so this test has to come first.
  if (field->is_map()) {
    if (!value.is_object()) throw refusal(path, "want a mapping");
    for (const auto& [key, member] : value.AsObject()) {
      // Reflection presents a map as a list of entry messages, so key and value are read like two
      // ordinary fields. The value's path includes the key, as in roles.writer.
      Message& entry = *message.GetReflection()->AddMessage(&message, field);
      readValue(entry, field->message_type()->map_key(), key, path);
      readValue(entry, field->message_type()->map_value(), member, path + "." + key);
    }
  } else if (field->is_repeated()) {
    if (!value.is_array()) throw refusal(path, "want a list");
    for (size_t i = 0; i < value.AsArray().size(); ++i)
      readValue(message, field, value[i], fmt::format("{}[{}]", path, i));
  } else {
    readValue(message, field, value, path);
  }
}

void readFields(Message& message, const json::Value& object, const std::string& path) {
  // Holds descriptors, not spellings, so timeout_minutes beside timeoutMinutes is caught as a
  // duplicate.
  std::set<const FieldDescriptor*> seen;
  for (const auto& [key, value] : object.AsObject()) {
    const FieldDescriptor* field = message.GetDescriptor()->FindFieldByName(key);
    if (!field) field = message.GetDescriptor()->FindFieldByCamelcaseName(key);
    if (!field) throw refusal(path, "unknown field " + Quote(key));
    if (!seen.insert(field).second) throw refusal(path, "duplicate field " + Quote(key));
    // Null leaves the field unset. It is skipped after the name checks, so a misspelt key is
    // refused even without a value, and before the oneof check, so a null member does not clash
    // with a real one.
    if (value.is_null()) continue;
    if (const auto* oneof = field->containing_oneof()) {
      // Setting a second member of a oneof would silently clear the first, so the pair is refused
      // instead.
      if (const FieldDescriptor* other = message.GetReflection()->GetOneofFieldDescriptor(message, oneof)) {
        throw refusal(path, fmt::format("{} cannot stand beside {}", Quote(key), Quote(other->name())));
      }
    }
    readField(message, field, value, path.empty() ? key : path + "." + key);
  }
}

void readMessage(Message& message, const json::Value& value, const std::string& path) {
  // Tools given as a bare word are short for a mapping with just a preset: `tools:
  // edit_and_commands`.
  if (value.is_string() && message.GetDescriptor() == api::RoleTools::descriptor()) {
    return readFields(message, json::Object{{"preset", value}}, path);
  }
  if (!value.is_object()) throw refusal(path, "want a mapping");
  // A Struct holds free-form data, so its keys are copied as they are and not matched against
  // field names.
  if (auto* free_form = dynamic_cast<google::protobuf::Struct*>(&message)) return fillStruct(*free_form, value);
  if (message.GetDescriptor() == api::Schedule::descriptor()) {
    return readFields(message, Wrapping("schedule", [&] { return scheduleSugar(value); }), path);
  }
  readFields(message, value, path);
}

bool isTextKeyedMapping(const yaml::Node& node) {
  for (size_t i = 0; i < node.children.size(); i += 2) {
    // An alias is let through as a key because its target is not resolved in the node tree. Keys
    // sit at the even indexes.
    if (!yaml::IsText(node.children[i]) && node.children[i].kind != yaml::Kind::kAlias) return false;
  }
  return node.kind == yaml::Kind::kMapping;
}

}  // namespace

api::Workflow Load(std::string_view text) {
  if (IsBlank(text)) throw Error("spec is empty");
  // The size is checked before parsing, so an oversized text costs no parsing work.
  if (text.size() > kMaxSpecBytes) throw Error("spec is too large: {} bytes, limit {}", text.size(), kMaxSpecBytes);
  const yaml::Node root = Wrapping("yaml", [&] { return yaml::Parse(text); });
  if (!isTextKeyedMapping(root)) throw Error("spec must be a YAML mapping");
  api::Workflow workflow;
  // The path starts empty, so a problem at the top level reads "spec: unknown field ..." without a
  // path in between.
  readMessage(workflow, Wrapping("yaml", [&] { return yaml::ToJson(root); }), "");
  // Maps that reflection filled keep their entries as a list until they are first read as maps, which builds them
  // then: a write that threads sharing the workflow would make at once. A copy holds them as maps from the start.
  return api::Workflow(workflow);
}

// The shared rule for having no tools: Legacy uses it on reading and hasTools on writing, so a new
// field of RoleTools has to be added here or it would be dropped when set alone.
bool EmptyTools(const api::RoleTools& tools) {
  return tools.preset() == api::TOOLS_PRESET_UNSPECIFIED && tools.commands().empty() && tools.allow().empty() &&
         tools.deny().empty();
}

}  // namespace orvane::flow
