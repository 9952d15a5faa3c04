#include "main/unwind.h"

#include <link.h>

// The unwinder's registry (libgcc), through which a static executable's start files hand it the program's frames
// before `main` and take them back at exit. The link wraps both calls (see startup_layout in CMakeLists.txt), so that
// the frames taken back are exactly those that were handed over, whatever the linker put first in .eh_frame.
extern "C" void __real___register_frame_info(const void* begin, void* object);
extern "C" void* __real___deregister_frame_info(const void* begin);

namespace {

const void* registered_frames = nullptr;
bool taken_back = false;

// Whether the executable has the sorted table that the linker writes, .eh_frame_hdr, where the unwinder looks when
// the registry has nothing.
bool hasSortedTable() {
  return dl_iterate_phdr(
             [](dl_phdr_info* info, size_t, void*) {
               for (int i = 0; i < info->dlpi_phnum; ++i) {
                 if (info->dlpi_phdr[i].p_type == PT_GNU_EH_FRAME) return 1;
               }
               return -1;  // the executable comes first; no other object matters here
             },
             nullptr) == 1;
}

}  // namespace

extern "C" void __wrap___register_frame_info(const void* begin, void* object) {
  registered_frames = begin;
  __real___register_frame_info(begin, object);
}

extern "C" void* __wrap___deregister_frame_info(const void* begin) {
  if (taken_back && begin == registered_frames) return nullptr;  // the unwinder would abort on finding nothing
  return __real___deregister_frame_info(begin);
}

namespace orvane::main {

void UseLinkedUnwindTable() {
  if (!registered_frames || !hasSortedTable()) return;
  __real___deregister_frame_info(registered_frames);
  taken_back = true;
}

}  // namespace orvane::main
