/*
 * Checks decoding and encoding from the outside, through a nested record and through values of any
 * shape. The cases cover damaged text, wrong types, bad syntax, and the order and digits that must
 * survive a round trip.
 */
#include "base/json.h"

#include "base/testing/testing.h"

namespace orvane {
namespace {

struct Record {
  std::string name;
  uint8_t count = 0;
  std::optional<double> ratio;
  std::vector<Record> children;
  json::Raw extra;

  void Fields(json::Fields& field) {
    field("name", name);
    field("count", count, json::kOmitEmpty);
    field("ratio", ratio, json::kOmitEmpty);
    field("children", children, json::kNullIfEmpty);
    field("extra", extra, json::kOmitEmpty);
  }
};

TEST(Json, ReadsLenientlyAndWritesInDeclaredOrder) {
  const auto record = json::Decode<Record>(
      R"({"extra": [1, "a b"], "other": {"x": [{}]}, "children": [{"ratio": 0}], "NAME": "<\ud83d\ude00\ud800\u0041)"
      "\xff\"}");
  EXPECT_EQ(record.extra.text, R"([1, "a b"])");
  EXPECT_EQ(json::Encode(record, json::kPlain),
            "{\"name\":\"<😀\uFFFDA\uFFFD\","
            R"("children":[{"name":"","ratio":0,"children":null}],"extra":[1,"a b"]})");
  EXPECT_EQ(json::Encode("<\n\x01\xff\u2028"), R"("\u003c\n\u0001\ufffd\u2028")");
}

TEST(Json, AWrongTypeSpoilsOnlyItsField) {
  // 300 does not fit a uint8_t, and 1 is no array; only the first mismatch is reported.
  const char* text = R"({"count": 300, "children": 1, "name": "kept"})";
  EXPECT_THAT([&] { json::Decode<Record>(text); }, ThrowsText("number 300 into field count"));
  EXPECT_EQ(json::DecodeLoosely<Record>(text).name, "kept");
  // Torn text is a syntax error, so even the name already read is not kept.
  EXPECT_EQ(json::DecodeLoosely<Record>(R"({"name": "torn", "co)").name, "");
  EXPECT_THAT([] { json::Decode<Record>(R"({"x":1})", json::UnknownKeys::kRefuse); }, ThrowsText("unknown field"));
}

TEST(Json, RefusesBadSyntax) {
  // The long run of brackets must meet the depth limit before it exhausts the stack.
  for (const std::string& text : Strings{"", "{", "[1,]", "{\"a\" 1}", "01", "1.", "\"\\x\"", "\"\\u12", "\"\n\"",
                                         "nul", "{} {}", std::string(100'000, '[')}) {
    EXPECT_THAT([&] { json::Decode(text); }, ThrowsSentinel(json::ErrSyntax)) << text.substr(0, 20);
  }
}

TEST(Json, ValuesKeepOrderAndDigits) {
  // The first number is 2^64, too large for any 64-bit integer, so only kept digits can write it
  // back unchanged.
  json::Value value = json::Decode(R"({"b": [18446744073709551616, {}], "a": 1.50})");
  EXPECT_EQ(value["A"].AsDouble(), 1.5);
  EXPECT_TRUE(value["b"][7]["x"].is_null());
  value.Set("c", json::Object{{"tiny", 1e-7}});
  EXPECT_EQ(
      json::Encode(value, json::kIndented),
      "{\n  \"b\": [\n    18446744073709551616,\n    {}\n  ],\n  \"a\": 1.50,\n  \"c\": {\n    \"tiny\": 1e-7\n  }\n}");
  json::Value sorted = value;
  sorted.SortKeys();
  EXPECT_THAT(json::Encode(sorted), StartsWith(R"({"a")"));
  EXPECT_TRUE(sorted == value);
}

}  // namespace
}  // namespace orvane
