// What ThreadSanitizer builds must not report. The programs run with environments built from nothing, so the list is
// compiled in rather than read from TSAN_OPTIONS.

#ifdef ORVANE_TSAN
extern "C" const char* __tsan_default_suppressions() {
  // Protobuf builds a generated file's descriptors on first use behind a once-flag inside the installed library, which
  // was not built for the sanitizer: it cannot see that flag, so two threads' first reflective use looks like a race.
  return "race:google::protobuf::internal::AssignDescriptors\n"
         "race:google::protobuf::DescriptorPool::FindFileByName\n";
}
#endif
