# Each module folder under a component's src/ contributes every source it holds.
function(vemo_add_module_sources target dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.c")
  target_sources(${target} PRIVATE ${srcs})
endfunction()

# One GoogleTest binary per component, built from every *_test.cpp under tests/.
function(vemo_add_test_binary name dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_compile_definitions(${name} PRIVATE VEMO_FIXTURES_DIR="${VEMO_FIXTURES_DIR}")
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 600)
endfunction()
