# Included by the top-level CMakeLists.txt: the fuzz targets that reach
# across brantel_core, and every target's committed corpus as a test.
#
# frame_path_fuzz and scale_config_fuzz need the whole library, so they
# are built with the program's own build: with -DBRANTEL_FUZZ=ON (clang 16
# and libFuzzer; fuzz/run sets that build up in build-fuzz-core) they
# become libFuzzer programs. The other targets are built on their own by
# fuzz/CMakeLists.txt.
#
# In every other build with tests, each fuzz/<name>_fuzz.cc becomes
# <name>_replay, which runs the target once on each file of
# fuzz/corpus/<name>, and ctest runs that as fuzz_corpus.<name>: the
# corpora are regression tests of the Debug and the sanitizer builds.
set(_fuzz_dir "${CMAKE_CURRENT_LIST_DIR}")
set(_fuzz_core_targets frame_path_fuzz scale_config_fuzz)
if(BRANTEL_FUZZ)
  foreach(target IN LISTS _fuzz_core_targets)
    add_executable(${target} "${_fuzz_dir}/${target}.cc")
    target_link_libraries(${target} PRIVATE brantel_core)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  endforeach()
elseif(BRANTEL_TESTS AND NOT CMAKE_CROSSCOMPILING)
  file(GLOB _fuzz_sources CONFIGURE_DEPENDS "${_fuzz_dir}/*_fuzz.cc")
  foreach(source IN LISTS _fuzz_sources)
    get_filename_component(target "${source}" NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" name "${target}")
    add_executable(${name}_replay "${source}" "${_fuzz_dir}/replay_main.cc")
    target_link_libraries(${name}_replay PRIVATE brantel_core)
    add_test(NAME fuzz_corpus.${name}
             COMMAND ${name}_replay "${_fuzz_dir}/corpus/${name}")
  endforeach()
endif()
