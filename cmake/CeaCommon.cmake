# Shared compile settings and helpers for every target of the project.

# Tables of test cases leave trailing members to their defaults on purpose.
add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
if(CEA_WERROR)
  add_compile_options(-Werror)
endif()
# GCC 12 reports false positives inside the standard library and Boost.Beast once the optimiser
# inlines deeply (-O3) or the address sanitizer instruments the code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<CONFIG:Release>:-Wno-restrict> $<$<CONFIG:Release>:-Wno-array-bounds>
                      $<$<CONFIG:Release>:-Wno-stringop-overflow>)
  if(CEA_SANITIZE STREQUAL "address")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
endif()

if(CEA_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(CEA_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(CEA_SANITIZE STREQUAL "fuzzer")
  # libFuzzer targets (clang only): every library is instrumented for coverage, ASan and UBSan;
  # cea_fuzz_target links the fuzzer's main into each target.
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "CEA_SANITIZE=fuzzer needs clang (-DCMAKE_CXX_COMPILER=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(NOT CEA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "CEA_SANITIZE must be empty, 'address', 'thread' or 'fuzzer'")
endif()

# cea_library(<name> [DEPS libs...])
# One static library per package folder: every *.cpp of the folder except *_test.cpp.
# Unit tests (*_test.cpp beside the code) become one test binary <name>_test,
# registered with CTest under the label "unit".
function(cea_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  if(NOT srcs)
    # A package whose code has not landed yet still gives a library to link.
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${stub} "namespace {}\n")
    set(srcs ${stub})
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/agent)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  if(tests AND CEA_BUILD_TESTS)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
    set_target_properties(${name}_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    add_test(NAME ${name}_unit COMMAND ${name}_test)
    set_tests_properties(${name}_unit PROPERTIES LABELS unit TIMEOUT 300)
  endif()
endfunction()

# cea_fuzz_target(<name> [DEPS libs...] [SOURCES files...])
# A libFuzzer target <name>_fuzz from <name>_fuzz.cpp of the calling folder, with its seed
# corpus in corpus/<name>/ beside it. Built only with CEA_SANITIZE=fuzzer (tools/fuzz.sh).
function(cea_fuzz_target name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  add_executable(${name}_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/${name}_fuzz.cpp ${ARG_SOURCES})
  target_link_libraries(${name}_fuzz PRIVATE ${ARG_DEPS})
  target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name}_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  if(NOT TARGET cea_fuzz_all)
    add_custom_target(cea_fuzz_all)
  endif()
  add_dependencies(cea_fuzz_all ${name}_fuzz)
endfunction()
