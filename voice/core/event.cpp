/*
 * Encoded lets the variant pick the matching json overload and adds the newline. The overloads
 * write their keys by hand, in sorted order, and pass text through the string overload, which
 * repairs and escapes it.
 */
#include "core/event.h"

#include <fmt/format.h>

#include <boost/json/serialize.hpp>
#include <cmath>

#include "core/text.h"

namespace orvane::voice {
namespace {

// The result includes its quotation marks, so the formats below put none around their
// placeholders.
std::string json(const std::string& text) { return boost::json::serialize(boost::json::string_view(RepairUtf8(text))); }

std::string json(const event::Ready& ready) {
  return fmt::format(R"({{"ev":"ready","load_ms":{},"model_id":{}}})", ready.load_ms, json(ready.model_id));
}

std::string json(const event::Recording& recording) {
  return fmt::format(R"({{"device":{},"ev":"recording"}})", json(recording.device));
}

std::string json(const event::Level& level) {
  // Rounds to three decimals, halves away from zero: 0.0625 becomes 62.5, then 63, then 0.063.
  // Testing the rounded value also catches a level that overflows in the multiplication.
  const double rounded = std::round(level.rms * 1000) / 1000;
  return std::isfinite(rounded) ? fmt::format(R"({{"ev":"level","rms":{}}})", rounded) : "";
}

std::string json(const event::Partial& partial) {
  return fmt::format(R"({{"ev":"partial","text":{}}})", json(partial.text));
}

std::string json(const event::Final& result) {
  return fmt::format(R"({{"asr_ms":{},"audio_ms":{},"ev":"final","text":{}}})", result.asr_ms, result.audio_ms,
                     json(result.text));
}

std::string json(const event::Devices& devices) {
  std::vector<std::string> list;
  // Binds by position, so this must follow the field order of InputDevice: swapping uid and name
  // there would still compile.
  for (const auto& [uid, name, is_default] : devices.list) {
    list.push_back(fmt::format(R"({{"default":{},"name":{},"uid":{}}})", is_default, json(name), json(uid)));
  }
  return fmt::format(R"({{"ev":"devices","list":[{}]}})", fmt::join(list, ","));
}

std::string json(const event::Error& error) {
  return fmt::format(R"({{"code":{},"ev":"error","message":{}}})", json(error.code), json(error.message));
}

std::string json(const event::Cancelled&) { return R"({"ev":"cancelled"})"; }

std::string json(const event::Unloaded&) { return R"({"ev":"unloaded"})"; }

}  // namespace

std::string Encoded(const Event& event) {
  return std::visit([](const auto& which) { return json(which); }, event) + '\n';
}

}  // namespace orvane::voice
