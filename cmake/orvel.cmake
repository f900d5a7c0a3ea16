# orvel_add_test(NAME name SOURCES ... LIBS ...)
# A GoogleTest executable whose cases are registered with CTest one by one.
function(orvel_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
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
    PROPERTIES ENVIRONMENT "ORVEL_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# orvel_add_benchmark(NAME name SOURCES ... LIBS ...)
# Built by the normal configuration only; never run by CTest.
function(orvel_add_benchmark)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(ORVEL_BENCHMARKS AND NOT ORVEL_SANITIZE)
    add_executable(${B_NAME} ${B_SOURCES})
    target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark orvel_warnings)
    target_compile_definitions(${B_NAME} PRIVATE
      ORVEL_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
endfunction()

# orvel_add_fuzzer(NAME name SOURCE file.cpp LIBS ... CORPUS dir)
# The source defines LLVMFuzzerTestOneInput. With ORVEL_FUZZ (clang) it becomes a
# libFuzzer binary; in every build it is also linked with a small driver that replays
# the committed corpus, registered as a regression test.
function(orvel_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;SOURCE;CORPUS" "LIBS" ${ARGN})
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
