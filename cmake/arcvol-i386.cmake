# Programs for the system, built with CMake from outside this tree:
#   cmake -DCMAKE_TOOLCHAIN_FILE=SYSROOT/share/cmake/arcvol-i386.cmake -S PROJECT -B BUILD
# A C or C++ executable is a static ELF32 i386 image: crt0.o first (its _start calls main and
# ends the thread), the program's objects, then libc.a, all from the sysroot this file lies in,
# compiled against its headers and nothing of the host. It enters at _start.
include(${CMAKE_CURRENT_LIST_DIR}/i386-toolchain.cmake)
get_filename_component(ARCVOL_SYSROOT ${CMAKE_CURRENT_LIST_DIR}/../.. ABSOLUTE)
foreach(lang C CXX)
  string(APPEND CMAKE_${lang}_FLAGS_INIT " -isystem \"${ARCVOL_SYSROOT}/usr/include\"")
  set(CMAKE_${lang}_LINK_EXECUTABLE
      "<CMAKE_${lang}_COMPILER> <FLAGS> <CMAKE_${lang}_LINK_FLAGS> <LINK_FLAGS> -Wl,--entry=_start \
\"${ARCVOL_SYSROOT}/usr/lib/crt0.o\" <OBJECTS> -o <TARGET> <LINK_LIBRARIES> \"${ARCVOL_SYSROOT}/usr/lib/libc.a\"")
endforeach()
