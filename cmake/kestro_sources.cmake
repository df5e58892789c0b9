# The library's sources: every .cpp of its layer folders below root. Shared
# by the main build and the Windows cross build, so both ship the same code.
set(KESTRO_SOURCE_DIRS runtime engine store api services calls)

function(kestro_library_sources root out)
  set(sources)
  foreach(dir ${KESTRO_SOURCE_DIRS})
    file(GLOB dir_sources CONFIGURE_DEPENDS ${root}/${dir}/*.cpp)
    list(APPEND sources ${dir_sources})
  endforeach()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()
