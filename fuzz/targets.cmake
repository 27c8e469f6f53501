# Included by the top-level CMakeLists.txt: the fuzz targets, and every
# target's committed corpus as a test.
#
# Each fuzz/<name>_fuzz.cc is linked to the library of the folder whose
# code it drives (the table below). With -DBRANTEL_FUZZ=ON (the "fuzz"
# preset: clang 16, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer; fuzz/run builds and runs one) they become
# libFuzzer programs <name>_fuzz.
#
# In every other build with tests, each becomes <name>_replay, which runs
# the target once on each file of fuzz/corpus/<name>, and ctest runs that
# as fuzz_corpus.<name>: the corpora are regression tests of the Debug and
# the sanitizer builds.
set(_fuzz_dir "${CMAKE_CURRENT_LIST_DIR}")
set(_fuzz_library_of_base64 brantel_base)
set(_fuzz_library_of_base64_kernels brantel_base)
set(_fuzz_library_of_digest_challenge brantel_camera)
set(_fuzz_library_of_dns_message brantel_printer)
set(_fuzz_library_of_frame_path brantel_cmd)
set(_fuzz_library_of_ipp_response brantel_printer)
set(_fuzz_library_of_jpeg_reduce brantel_camera)
set(_fuzz_library_of_printer_status brantel_printer)
set(_fuzz_library_of_scale_config brantel_scale)
set(_fuzz_library_of_scale_packet brantel_scale)

file(GLOB _fuzz_sources CONFIGURE_DEPENDS "${_fuzz_dir}/*_fuzz.cc")
foreach(source IN LISTS _fuzz_sources)
  get_filename_component(target "${source}" NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" name "${target}")
  set(library "${_fuzz_library_of_${name}}")
  if(NOT library)
    message(FATAL_ERROR "fuzz/targets.cmake: name the library that "
                        "${target} drives")
  endif()
  if(BRANTEL_FUZZ)
    add_executable(${target} "${source}")
    target_link_libraries(${target} PRIVATE ${library})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  elseif(BRANTEL_TESTS AND NOT CMAKE_CROSSCOMPILING)
    add_executable(${name}_replay "${source}" "${_fuzz_dir}/replay_main.cc")
    target_link_libraries(${name}_replay PRIVATE ${library})
    add_test(NAME fuzz_corpus.${name}
             COMMAND ${name}_replay "${_fuzz_dir}/corpus/${name}")
  endif()
endforeach()
