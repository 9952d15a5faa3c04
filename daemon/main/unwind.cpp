#include "main/unwind.h"

#include <link.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

// The unwinder's own interface (libgcc), through which the start files register the executable's frames and take
// them back at exit.
extern "C" void __register_frame_info(const void* begin, void* object);
extern "C" void* __deregister_frame_info(const void* begin);

namespace orvane::main {
namespace {

// The header of .eh_frame_hdr: version 1, then how the pointer to .eh_frame that follows is encoded.
constexpr unsigned char kHeaderVersion = 1;
constexpr unsigned char kPcRelativeSigned4 = 0x1b;  // DW_EH_PE_pcrel | DW_EH_PE_sdata4

// The start of the executable's .eh_frame, read from its .eh_frame_hdr.
const void* linkedFrames() {
  const void* frames = nullptr;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& header = info->dlpi_phdr[i];
          if (header.p_type != PT_GNU_EH_FRAME) continue;
          const auto* table = reinterpret_cast<const unsigned char*>(info->dlpi_addr + header.p_vaddr);
          if (table[0] != kHeaderVersion || table[1] != kPcRelativeSigned4) return 1;
          int32_t offset;
          std::memcpy(&offset, table + 4, sizeof offset);
          *static_cast<const void**>(out) = table + 4 + offset;
          return 1;
        }
        return 1;  // the executable comes first; no other object matters here
      },
      &frames);
  return frames;
}

// What the start files registered, handed back before their exit code takes it: it would abort on finding nothing.
const void* registered_frames = nullptr;
void* registered_object = nullptr;

void registerAgain() { __register_frame_info(registered_frames, registered_object); }

}  // namespace

void UseLinkedUnwindTable() {
  const void* frames = linkedFrames();
  if (!frames) return;
  void* object = __deregister_frame_info(frames);
  if (!object) return;
  registered_frames = frames;
  registered_object = object;
  std::atexit(registerAgain);
}

}  // namespace orvane::main
