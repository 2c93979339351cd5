# Shared compile settings and helpers for every target of the project.

add_compile_options(-Wall -Wextra -Werror -Wno-unused-parameter)

if(CEA_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(CEA_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT CEA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "CEA_SANITIZE must be empty, 'address' or 'thread'")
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
  if(tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
    set_target_properties(${name}_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    add_test(NAME ${name}_unit COMMAND ${name}_test)
    set_tests_properties(${name}_unit PROPERTIES LABELS unit TIMEOUT 300)
  endif()
endfunction()
