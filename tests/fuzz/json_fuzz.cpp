// Whatever the JSON reader takes is written as valid UTF-8 that reads back the same.
#include "base/json.h"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = json::TryDecode(text);
  if (value.has_value() != json::Valid(text)) std::abort();
  if (!value) return 0;
  const std::string written = json::Encode(*value);
  if (!ValidUtf8(written) || json::Encode(json::Decode(json::Indent(written))) != written) std::abort();
  return 0;
}
