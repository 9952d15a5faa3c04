#include "hub/profiles.h"

#include <google/protobuf/unknown_field_set.h>
#include <malloc.h>
#include <unistd.h>

#include "base/files.h"
#include "base/process.h"
#include "http/gzip.h"
#include "node/node_api.h"

namespace orvane::hub {
namespace {

using Fields = google::protobuf::UnknownFieldSet;

std::string serialize(const Fields& fields) {
  std::string bytes;
  fields.SerializeToString(&bytes);
  return bytes;
}

// A profile with one kind of value, whose stacks are lists of names. The numbers are those of pprof's profile.proto.
class Profile {
 public:
  Profile(const std::string& type, const std::string& unit) {
    intern("");
    add(kSampleType, {intern(type), intern(unit)});
    fields_.AddVarint(kTimeNanos, UnixNs(Now()));
  }

  // The innermost frame first.
  void AddSample(const Strings& stack, uint64_t value) {
    Fields sample;
    for (const std::string& frame : stack) sample.AddVarint(1, locationOf(frame));
    sample.AddVarint(2, value);
    fields_.AddLengthDelimited(kSample, serialize(sample));
  }

  std::string Encode() const { return http::Gzip(serialize(fields_)); }

 private:
  enum { kSampleType = 1, kSample = 2, kLocation = 4, kFunction = 5, kStringTable = 6, kTimeNanos = 9 };

  // A message of two numbers, as fields 1 and 2.
  static std::string pair(std::pair<uint64_t, uint64_t> numbers) {
    Fields message;
    message.AddVarint(1, numbers.first);
    message.AddVarint(2, numbers.second);
    return serialize(message);
  }
  void add(int field, std::pair<uint64_t, uint64_t> numbers) { fields_.AddLengthDelimited(field, pair(numbers)); }

  uint64_t intern(const std::string& text) {
    const auto [entry, added] = strings_.try_emplace(text, strings_.size());
    if (added) fields_.AddLengthDelimited(kStringTable, RepairUtf8(text));
    return entry->second;
  }

  // A frame's function and location both take its name's index as their id.
  uint64_t locationOf(const std::string& frame) {
    const uint64_t id = intern(frame);
    if (!locations_.insert(id).second) return id;
    add(kFunction, {id, id});
    Fields location;
    location.AddVarint(1, id);
    location.AddLengthDelimited(4, pair({id, 0}));
    fields_.AddLengthDelimited(kLocation, serialize(location));
    return id;
  }

  Fields fields_;
  std::map<std::string, uint64_t> strings_;
  std::set<uint64_t> locations_;
};

std::string heapProfile() {
  const struct mallinfo2 heap = ::mallinfo2();
  Profile profile("inuse_space", "bytes");
  profile.AddSample({"blocks in arenas", "malloc"}, heap.uordblks);
  profile.AddSample({"mapped blocks", "malloc"}, heap.hblkhd);
  return profile.Encode();
}

// The allocator keeps no running total, but the kernel counts every page that it has handed to us.
std::string allocsProfile() {
  constexpr size_t kMinorFaults = 10, kMajorFaults = 12;
  const Strings stat = ProcessStat(::getpid()).value_or(Strings(kMajorFaults + 1));
  const auto bytes = [&](size_t field) { return ParseInt(stat.at(field)).value_or(0) * ::getpagesize(); };
  Profile profile("alloc_space", "bytes");
  profile.AddSample({"pages touched", "kernel"}, bytes(kMinorFaults));
  profile.AddSample({"pages read from disk", "kernel"}, bytes(kMajorFaults));
  return profile.Encode();
}

// Each thread by its task's name, and where in the kernel it waits.
std::string threadsProfile() {
  Profile profile("threads", "count");
  for (const DirEntry& thread : TryListDir("/proc/self/task")) {
    const auto read = [&](const char* name) { return Trimmed(TryReadFile(thread.path / name).value_or("")); };
    const std::string waiting_in = read("wchan");
    profile.AddSample({waiting_in.size() > 1 ? waiting_in : "running", FirstNonEmpty({read("comm"), "ended"})}, 1);
  }
  return profile.Encode();
}

http::Handler serveProfile(std::string (*profile)()) {
  return node::NoBrowser([profile](const Context& ctx, http::Request& request, http::ResponseWriter& response) {
    if (IsOneOf(request.method, {"GET", "HEAD"})) return response.Send(ctx, 200, "application/octet-stream", profile());
    response.headers.Set("Allow", "GET, HEAD");
    response.SendError(ctx, 405, "Method Not Allowed");
  });
}

}  // namespace

void MountProfiles(http::Router& router) {
  router.Add("/debug/pprof/heap", serveProfile(heapProfile));
  router.Add("/debug/pprof/allocs", serveProfile(allocsProfile));
  router.Add("/debug/pprof/threads", serveProfile(threadsProfile));
}

}  // namespace orvane::hub
