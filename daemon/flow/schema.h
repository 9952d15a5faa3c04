// Finding the JSON in a free-form answer, and checking it against a step's output schema.
#pragma once

#include <google/protobuf/struct.pb.h>

#include <string>
#include <string_view>

#include "base/json/value.h"

namespace orvane::flow {

// The whole text, its last ```json block or its outermost braces: the first that is valid. Else the trimmed text.
std::string ExtractJSON(std::string_view text);

// An output schema as it is written in the API, with sorted keys.
json::Value SchemaOf(const google::protobuf::Struct& schema);

// Throws for the first rule broken. Only "enum", "type", "items", "properties" and "required" are read.
void CheckSchema(const json::Value& schema, std::string_view text);

}  // namespace orvane::flow
