# How everything is compiled and linked.

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
set(CMAKE_OPTIMIZE_DEPENDENCIES ON)

set(ORVANE_SANITIZE "" CACHE STRING "The value of -fsanitize=, or empty")

# Records are built with designated initialisers that name only what differs from the defaults. The warnings switched
# off after that one fire inside GCC 12's own standard library when it is optimised.
add_compile_options(-Wall -Wextra -Werror -Wno-missing-field-initializers -ffunction-sections -fdata-sections
  "$<$<CXX_COMPILER_ID:GNU>:-Wno-restrict;-Wno-maybe-uninitialized;-Wno-stringop-overflow;-Wno-stringop-overread>"
  "$<$<CXX_COMPILER_ID:GNU>:-Wno-array-bounds;-Wno-free-nonheap-object>")
add_link_options(-pthread -Wl,--gc-sections)

if(ORVANE_SANITIZE)
  add_compile_options(-fsanitize=${ORVANE_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${ORVANE_SANITIZE})
  # The sanitizers' runtimes need the dynamic loader, so these builds are not static (see main/CMakeLists.txt).
  add_compile_definitions(ORVANE_SANITIZED=1)
endif()

# Protobuf's headers add members to map fields when they see ThreadSanitizer, and the installed library lacks them, so
# the headers must not see it. The sanitizer's suppressions are compiled into base (base/sanitizers.cpp), which every
# program links; -u pulls that object in.
if(ORVANE_SANITIZE MATCHES thread)
  add_compile_options(-U__SANITIZE_THREAD__ -D_GLIBCXX_TSAN=1 -DORVANE_TSAN=1)
  add_link_options(-Wl,-u,__tsan_default_suppressions)
endif()

find_program(MOLD mold)
if(MOLD AND NOT CMAKE_CROSSCOMPILING)
  add_link_options(-fuse-ld=mold)
endif()

# Paths are hashed relative to the checkout, so that work trees share one cache.
find_program(CCACHE ccache)
if(CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1 CCACHE_DEPEND=1
    CCACHE_INODECACHE=1 CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${CCACHE})
  add_compile_options($<$<CXX_COMPILER_ID:GNU>:-fpch-preprocess>)
endif()
