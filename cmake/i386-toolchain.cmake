# Freestanding i386: ELF32, clang and ld.lld, nothing of the host.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i386)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_ASM_COMPILER clang)
set(CMAKE_AR llvm-ar)
set(CMAKE_RANLIB llvm-ranlib)
foreach(lang C CXX ASM)
  set(CMAKE_${lang}_COMPILER_TARGET i386-unknown-none-elf)
endforeach()
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# -ffreestanding: no hosted library is assumed, and no loop is turned into a call of
# memcpy/memset (the library defines those itself); -disable-loop-idiom-all makes the
# latter hold whatever the optimiser's defaults become.
# -g: line tables for ./arcvol.sh coverage and the debugger; the code is the same without it.
set(I386_FLAGS "-g -ffreestanding -fno-builtin -nostdlibinc -fno-pic -fno-stack-protector \
-fno-asynchronous-unwind-tables -march=i686 -mno-mmx -mno-sse -mllvm -disable-loop-idiom-all")
set(CMAKE_C_FLAGS_INIT "${I386_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${I386_FLAGS} -fno-exceptions -fno-rtti -fno-threadsafe-statics")
set(CMAKE_ASM_FLAGS_INIT "-g -march=i686")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld -nostdlib -static -Wno-unused-command-line-argument")
