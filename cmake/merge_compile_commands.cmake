# Joins the host build's compilation database and the i386 build's into one at OUT, so that an
# editor sees each file with the compiler and flags of the side that builds it; with LINK, also
# links LINK (the source tree's compile_commands.json, where clangd and clang-tidy look) to OUT.
#   cmake -DHOST=... -DI386=... -DOUT=... [-DLINK=...] -P merge_compile_commands.cmake
file(READ ${HOST} host)
file(READ ${I386} i386)
# Both are JSON arrays as CMake writes them: the host's without its closing "]", then the
# i386 entries without their opening "[".
string(REGEX REPLACE "\\][ \t\r\n]*$" "" host "${host}")
string(REGEX REPLACE "^[ \t\r\n]*\\[" "" i386 "${i386}")
set(merged "${host},${i386}")
string(JSON entries ERROR_VARIABLE error LENGTH "${merged}")
if(error)
  message(FATAL_ERROR "merging ${HOST} and ${I386}: ${error}")
endif()
get_filename_component(dir ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
file(WRITE ${OUT}.tmp "${merged}")
file(RENAME ${OUT}.tmp ${OUT})
if(LINK)
  get_filename_component(link_dir ${LINK} DIRECTORY)
  file(RELATIVE_PATH target ${link_dir} ${OUT})
  file(CREATE_LINK ${target} ${LINK} SYMBOLIC)
endif()
