# The daemon's third-party libraries, as `deps::<name>`. Always the archives: orvaned is one static executable.

function(import_archives name)
  add_library(deps::${name} INTERFACE IMPORTED)
  foreach(archive IN LISTS ARGN)
    find_library(ARCHIVE_${archive} lib${archive}.a REQUIRED)
    target_link_libraries(deps::${name} INTERFACE ${ARCHIVE_${archive}})
  endforeach()
endfunction()

import_archives(boost_json boost_json boost_container)
import_archives(crypto crypto)
import_archives(nghttp2 nghttp2)
import_archives(protobuf protobuf z)
import_archives(re2 re2)
import_archives(sqlite sqlite3)
import_archives(ssl ssl crypto)
import_archives(time absl_time absl_time_zone absl_civil_time absl_strings absl_strings_internal absl_int128
  absl_raw_logging_internal absl_throw_delegate)
import_archives(utf8proc utf8proc)
import_archives(yaml yaml)
import_archives(zlib z)

# Only for this machine: the protoc plug-in and the tests run here.
if(NOT CMAKE_CROSSCOMPILING)
  import_archives(protoc protoc protobuf z)
  find_package(GTest CONFIG REQUIRED)
endif()
