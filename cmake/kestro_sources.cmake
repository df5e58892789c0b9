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
  # Every received protected message's header is read item by item through
  # one switch; the same few item types come in every header, and a jump
  # table there mispredicted on each item (about a twentieth of e2e_recv at
  # 100 B), where compares predict.
  set_source_files_properties(${root}/engine/e2e_control.cpp PROPERTIES COMPILE_OPTIONS -fno-jump-tables)
endfunction()

# The library's objects compiled from the given folders (kestro_obj's
# objects, chosen by the folder of their source): a program linked from them
# and no other library object shows that those folders link without the
# rest. kestro_folder_objects(objects runtime engine) sets objects to a
# generator expression for add_executable's sources.
function(kestro_folder_objects out)
  list(JOIN ARGN "|" folders)
  set(${out} "$<FILTER:$<TARGET_OBJECTS:kestro_obj>,INCLUDE,/kestro_obj\\.dir/(\\./)?(${folders})/>" PARENT_SCOPE)
endfunction()
