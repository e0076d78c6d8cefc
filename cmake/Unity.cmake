# Unity builds: with CMAKE_UNITY_BUILD on (the test command turns it on), a target's .cc files
# are compiled in batches of at most KELVANE_UNITY_GROUP_SIZE files of one source directory,
# which saves parsing the same headers hundreds of times. Batching by directory keeps a clash
# of file-local names (anonymous namespaces, statics) inside one area, where it is mended by a
# better name; a file that cannot share a unit sets SKIP_UNITY_BUILD_INCLUSION.
set(KELVANE_UNITY_GROUP_SIZE 24 CACHE STRING "Most .cc files of one directory per unity unit")

# kelvane_unity_groups(<target>...): puts each target's .cc files into per-directory batches.
function(kelvane_unity_groups)
  if(NOT CMAKE_UNITY_BUILD)
    return()
  endif()
  foreach(target ${ARGN})
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    set_target_properties(${target} PROPERTIES UNITY_BUILD_MODE GROUP)
    set(by_dir)
    foreach(source ${sources})
      if(NOT source MATCHES "\\.cc$")
        continue()
      endif()
      if(NOT IS_ABSOLUTE ${source})
        set(source ${source_dir}/${source})
      endif()
      get_filename_component(dir ${source} DIRECTORY)
      string(MD5 key ${dir})
      string(SUBSTRING ${key} 0 8 key)
      if(NOT DEFINED count_${key})
        set(count_${key} 0)
      endif()
      math(EXPR batch "${count_${key}} / ${KELVANE_UNITY_GROUP_SIZE}")
      math(EXPR count_${key} "${count_${key}} + 1")
      set_source_files_properties(${source} TARGET_DIRECTORY ${target}
                                  PROPERTIES UNITY_GROUP ${target}_${key}_${batch})
    endforeach()
  endforeach()
endfunction()
