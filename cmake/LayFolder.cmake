# cmake "-DFILES=<file>;..." -DTO=<folder> ["-DKEEP=<name>;..."] -P LayFolder.cmake
# Makes TO hold the FILES: copies them, and removes what else it holds, but for the names in KEEP. Since the list is
# on the command line, a build runs it again when a file is added or goes.
cmake_minimum_required(VERSION 3.25)
set(wanted)
foreach(file IN LISTS FILES)
  get_filename_component(name ${file} NAME)
  list(APPEND wanted ${name})
endforeach()
file(MAKE_DIRECTORY ${TO})
file(GLOB present RELATIVE ${TO} ${TO}/*)
foreach(name IN LISTS present)
  if(NOT name IN_LIST wanted AND NOT name IN_LIST KEEP)
    file(REMOVE_RECURSE ${TO}/${name})
  endif()
endforeach()
file(COPY ${FILES} DESTINATION ${TO})
