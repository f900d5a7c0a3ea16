# Build helpers and the naming rule every folder follows.
#
# A folder's library is "orvel_" and the folder's path from the repository root,
# without a leading "orvel-", with "/" and "-" written "_": json -> orvel_json,
# os/async -> orvel_os_async, orvel-agent-protocol -> orvel_agent_protocol.
# Every other target of the folder starts with that name: further libraries
# "<lib>_<what>", tests "<lib>[_<what>]_test", benchmarks "<lib>[_<what>]_bench",
# fuzz targets "<lib>[_<what>]_fuzz", tools the build runs to write sources
# "<lib>[_<what>]_gen". Programs are named "orvel-<name>". A fuzz
# target's corpus is the "fuzz_corpus" folder beside its source, or
# "fuzz_corpus/<what>" when one folder has several fuzz targets. The helpers
# below refuse names that break the rule.

# The name of the current folder's library.
function(orvel_folder_library out)
  file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REGEX REPLACE "^orvel-" "" rel "${rel}")
  string(REPLACE "/" "_" rel "${rel}")
  string(REPLACE "-" "_" rel "${rel}")
  set(${out} "orvel_${rel}" PARENT_SCOPE)
endfunction()

function(orvel_check_name name suffix)
  orvel_folder_library(lib)
  if(NOT name MATCHES "^${lib}(_[a-z0-9_]+)?${suffix}$")
    message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}: target \"${name}\" breaks the naming rule "
                        "(here: ${lib}[_<what>]${suffix}; see cmake/orvel.cmake)")
  endif()
endfunction()

# GCC 12 reports -Wmismatched-new-delete on every Asio coroutine frame once it
# inlines Asio's frame allocator: the frame comes from the frame's own operator new
# (which may fall back to ::operator new) and goes back through its matching
# operator delete, but GCC pairs the fallback call with the class's delete. A known
# false positive; it is silenced only for the sources that define coroutines, so
# the warning keeps its worth everywhere else. In a unity build a source with
# options of its own would be left out of its batch, so there it is silenced for the
# whole target that has such a source. Called once, after every folder has added
# its targets; a file that gains its first coroutine is picked up at the next
# configure.
function(orvel_quiet_coroutine_frames)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  set(dirs "${CMAKE_SOURCE_DIR}")
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
        continue()
      endif()
      get_target_property(sources ${target} SOURCES)
      get_target_property(source_dir ${target} SOURCE_DIR)
      foreach(source ${sources})
        get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${source_dir}")
        if(NOT path MATCHES "\\.cpp$" OR NOT EXISTS "${path}")
          continue()
        endif()
        file(STRINGS "${path}" coroutine_lines REGEX "co_await|co_return|co_yield" LIMIT_COUNT 1)
        if(coroutine_lines AND CMAKE_UNITY_BUILD)
          target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
          break()
        elseif(coroutine_lines)
          set_property(SOURCE "${path}" TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS
                       -Wno-mismatched-new-delete)
        endif()
      endforeach()
    endforeach()
  endwhile()
endfunction()

# orvel_lean_start(program): for a program whose start time counts (started per
# command or per window). Most of a short run's time is the dynamic loader's: the
# program carries fmt's compiled part (orvel_os_fmt) and, outside the sanitizer
# builds, the C++ runtime, so that it loads few shared libraries; --as-needed
# drops those whose every symbol it then has, and packed relative relocations
# keep the loader's work small (ld.bfd: Debian's lld predates them).
function(orvel_lean_start program)
  target_link_libraries(${program} PRIVATE orvel_os_fmt)
  target_link_options(${program} PRIVATE -fuse-ld=bfd -Wl,-O1 -Wl,--as-needed -Wl,-z,pack-relative-relocs)
  if(NOT ORVEL_SANITIZE AND NOT ORVEL_TSAN AND NOT ORVEL_FUZZ)
    target_link_options(${program} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()

# orvel_add_library([NAME name] [TYPE STATIC|OBJECT|INTERFACE] SOURCES ... PUBLIC ... PRIVATE ...)
# The folder's library (NAME defaults to it), headers included from the root.
function(orvel_add_library)
  cmake_parse_arguments(L "" "NAME;TYPE" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  if(NOT L_NAME)
    orvel_folder_library(L_NAME)
  endif()
  orvel_check_name(${L_NAME} "")
  add_library(${L_NAME} ${L_TYPE} ${L_SOURCES})
  if(L_TYPE STREQUAL "INTERFACE")
    target_include_directories(${L_NAME} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${L_NAME} INTERFACE ${L_PUBLIC})
    return()
  endif()
  target_include_directories(${L_NAME} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${L_NAME} PUBLIC ${L_PUBLIC} PRIVATE ${L_PRIVATE} orvel_warnings)
endfunction()

# orvel_add_program(NAME orvel-<name> SOURCES ... LIBS ...)
# One of the programs, built into build/<configuration>/<folder>/.
function(orvel_add_program)
  cmake_parse_arguments(P "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT P_NAME MATCHES "^orvel-[a-z0-9-]+$")
    message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}: program \"${P_NAME}\" is not named orvel-<name>")
  endif()
  add_executable(${P_NAME} ${P_SOURCES})
  target_link_libraries(${P_NAME} PRIVATE ${P_LIBS} orvel_warnings)
  set_target_properties(${P_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# orvel_add_test(NAME name SOURCES ... LIBS ... [TIMEOUT seconds])
# A GoogleTest executable whose cases are registered with CTest one by one;
# each case may run TIMEOUT seconds (CTest's usual 1500 by default). Cases given a
# longer TIMEOUT are the long ones: CTest starts them first (their COST), so that a
# clean tree's parallel run does not begin them last and wait on them at its end.
function(orvel_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  set(T_COST 0)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 1500)
  elseif(T_TIMEOUT GREATER 1500)
    set(T_COST ${T_TIMEOUT})
  endif()
  orvel_check_name(${T_NAME} "_test")
  if(ORVEL_FUZZ)
    # The fuzz build (clang) builds only the libraries and fuzz targets.
    add_executable(${T_NAME} EXCLUDE_FROM_ALL ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock orvel_warnings)
  target_compile_definitions(${T_NAME} PRIVATE
    ORVEL_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
    ORVEL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "ORVEL_BINARY_DIR=${CMAKE_BINARY_DIR}" TIMEOUT ${T_TIMEOUT} COST ${T_COST})
  # After the cases are discovered: the heaviest run in two chains.
  set(bulk ${PROJECT_SOURCE_DIR}/cmake/bulk-tests.cmake)
  get_property(includes DIRECTORY PROPERTY TEST_INCLUDE_FILES)
  list(REMOVE_ITEM includes ${bulk})
  list(APPEND includes ${bulk})
  set_property(DIRECTORY PROPERTY TEST_INCLUDE_FILES ${includes})
endfunction()

# orvel_add_benchmark(NAME name SOURCES ... LIBS ...)
# Built by the normal configuration only; never run by CTest.
function(orvel_add_benchmark)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  orvel_check_name(${B_NAME} "_bench")
  if(ORVEL_BENCHMARKS AND NOT ORVEL_SANITIZE)
    add_executable(${B_NAME} ${B_SOURCES})
    target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark orvel_warnings)
    target_compile_definitions(${B_NAME} PRIVATE
      ORVEL_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
endfunction()

# orvel_add_generator(NAME name SOURCES ... LIBS ...)
# A tool the build itself runs to write sources (add_custom_command names it as
# its COMMAND); never installed, tested or run by users.
function(orvel_add_generator)
  cmake_parse_arguments(G "" "NAME" "SOURCES;LIBS" ${ARGN})
  orvel_check_name(${G_NAME} "_gen")
  add_executable(${G_NAME} ${G_SOURCES})
  target_link_libraries(${G_NAME} PRIVATE ${G_LIBS} orvel_warnings)
endfunction()

# orvel_add_fuzzer(NAME name SOURCE file.cpp LIBS ...)
# The source defines LLVMFuzzerTestOneInput. With ORVEL_FUZZ (clang) it becomes a
# libFuzzer binary; in every build it is also linked with a small driver that replays
# the committed corpus (see the naming rule), registered as a regression test.
function(orvel_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;SOURCE" "LIBS" ${ARGN})
  orvel_check_name(${F_NAME} "_fuzz")
  get_filename_component(source_dir "${CMAKE_CURRENT_SOURCE_DIR}/${F_SOURCE}" DIRECTORY)
  set(F_CORPUS "${source_dir}/fuzz_corpus")
  orvel_folder_library(lib)
  string(REGEX REPLACE "^${lib}_(.+)_fuzz$" "\\1" what "${F_NAME}")
  if(NOT what STREQUAL F_NAME AND IS_DIRECTORY "${F_CORPUS}/${what}")
    set(F_CORPUS "${F_CORPUS}/${what}")
  endif()
  if(NOT IS_DIRECTORY "${F_CORPUS}")
    message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}: fuzz target ${F_NAME} has no corpus folder ${F_CORPUS}")
  endif()
  if(ORVEL_FUZZ)
    add_executable(${F_NAME} ${F_SOURCE})
    target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
    if(NOT TARGET fuzzers)
      add_custom_target(fuzzers)
    endif()
    add_dependencies(fuzzers ${F_NAME})
  else()
    add_executable(${F_NAME}_replay ${F_SOURCE} ${CMAKE_SOURCE_DIR}/testing/fuzz_replay_main.cpp)
    target_link_libraries(${F_NAME}_replay PRIVATE ${F_LIBS} orvel_warnings)
    add_test(NAME ${F_NAME}_corpus COMMAND ${F_NAME}_replay ${F_CORPUS})
  endif()
endfunction()
