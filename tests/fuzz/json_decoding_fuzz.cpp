// JSON decoded with its large base64 values taken apart reads as protobuf's converter alone reads it, or both refuse
// it. The input's first byte chooses the message; in the rest, each `@` followed by a letter stands for a value long
// enough to be taken apart: standard base64, padded or not, URL-safe, or with a bit set beyond its last byte.
#include <google/protobuf/util/message_differencer.h>

#include <cstdlib>

#include "api/api.h"
#include "base/crypto.h"
#include "base/error.h"
#include "korvel/v0/session.pb.h"
#include "rpc/json_decoding.h"
#include "rpc/message.h"

using namespace orvane;
using namespace orvane::rpc;

namespace {

const std::vector<std::string>& largeValues() {
  static const std::vector<std::string> values = [] {
    std::vector<std::string> made;
    for (const size_t extra : {0, 1, 2}) {
      const std::string bytes(kLiftedValueBytes + extra, '\xfb');
      const std::string padded = Base64(bytes);
      const std::string bare = padded.substr(0, padded.find('='));
      std::string loose = bare;
      loose.back() = loose.back() == 'f' ? 'g' : 'f';
      made.insert(made.end(), {padded, bare, Base64Url(bytes), loose});
    }
    return made;
  }();
  return values;
}

std::string expand(std::string_view input) {
  std::string text;
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '@' && i + 1 < input.size() && input[i + 1] >= 'a' && input[i + 1] <= 'z') {
      text += largeValues()[static_cast<size_t>(input[++i] - 'a') % largeValues().size()];
    } else {
      text += input[i];
    }
  }
  return text;
}

template <class T>
void compare(const std::string& text) {
  T alone, apart;
  const bool alone_read = !Try([&] { FromJson(text, alone); });
  const bool apart_read = !Try([&] {
    std::string copy = text;
    JsonDecoding decoding(copy, apart, {});
    FromBinary(decoding.binary(), apart);
    decoding.MoveInto(apart);
  });
  if (alone_read != apart_read) std::abort();
  if (alone_read && !google::protobuf::util::MessageDifferencer::Equals(alone, apart)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  const std::string text = expand({reinterpret_cast<const char*>(data) + 1, size - 1});
  switch (data[0] % 3) {
    case 0:
      compare<api::StageFilesRequest>(text);
      break;
    case 1:
      compare<api::SendInputRequest>(text);
      break;
    default:
      compare<api::RelayHttpRequest>(text);
  }
  return 0;
}
