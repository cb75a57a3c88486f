# Staging of the OS artifacts and the rule for linking a program against them.
set(CMAKE_C_STANDARD 11)
set(CMAKE_CXX_STANDARD 20)
# DWARF for gdb; the code is the same with it as without.
add_compile_options(-g)
set(SYSROOT ${CMAKE_BINARY_DIR}/sysroot)
file(MAKE_DIRECTORY ${SYSROOT}/usr/lib ${SYSROOT}/bin ${SYSROOT}/kernel)
# The toolchain file for programs built outside the tree, beside the flags it shares with this build.
foreach(toolchain arcvol-i386.cmake i386-toolchain.cmake)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/${toolchain} ${SYSROOT}/share/cmake/${toolchain} COPYONLY)
endforeach()
include_directories(SYSTEM ${CMAKE_SOURCE_DIR}/sysroot/usr/include)

# Copies one object of an OBJECT library to a fixed place in the sysroot.
function(stage_object target dest)
  add_custom_command(OUTPUT ${dest}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_OBJECTS:${target}> ${dest}
    DEPENDS ${target} $<TARGET_OBJECTS:${target}> COMMAND_EXPAND_LISTS)
  add_custom_target(${target}_staged ALL DEPENDS ${dest})
endfunction()

# A program: crt0 first, then its own objects, then libc.
function(add_guest_program name)
  add_executable(${name} ${ARGN})
  set_target_properties(${name} PROPERTIES SUFFIX ".elf")
  target_link_libraries(${name} PRIVATE crt0 c)
endfunction()
