# Small helpers so that each folder's build is a few lines and new source
# files are picked up without editing lists.

# Add every listed subdirectory that has a CMakeLists.txt.
function(qv_subdirs)
  foreach(dir ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# qv_library(<target> STATIC|SHARED [DIR <dir>] [INCLUDE <dirs>...] [LINK <libs>...]
#            [VERSION_SCRIPT <file>] [OUTPUT_NAME <name>])
# Sources: every *.cpp/*.c in DIR (default: this folder); a folder without
# any is a configure error.
function(qv_library target type)
  cmake_parse_arguments(A "" "DIR;VERSION_SCRIPT;OUTPUT_NAME" "INCLUDE;LINK" ${ARGN})
  if(NOT A_DIR)
    set(A_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${A_DIR}/*.cpp ${A_DIR}/*.c)
  if(NOT srcs)
    message(FATAL_ERROR "${target}: no sources in ${A_DIR}")
  endif()
  add_library(${target} ${type} ${srcs})
  if(A_INCLUDE)
    target_include_directories(${target} PUBLIC ${A_INCLUDE})
  endif()
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  if(A_LINK)
    target_link_libraries(${target} PUBLIC ${A_LINK})
  endif()
  if(A_OUTPUT_NAME)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${A_OUTPUT_NAME})
  endif()
  if(A_VERSION_SCRIPT)
    # Only the script's names are exported.
    target_link_options(${target} PRIVATE -Wl,--version-script=${A_VERSION_SCRIPT})
    set_target_properties(${target} PROPERTIES LINK_DEPENDS ${A_VERSION_SCRIPT})
    if(NOT QV_FUZZ)
      # In the fuzz build clang leaves the sanitizer runtime to the
      # executable, so a library cannot be linked with --no-undefined there.
      target_link_options(${target} PRIVATE -Wl,--no-undefined)
    endif()
  endif()
endfunction()

# qv_tests(<target> LABEL <label> [DIR <dir>] [LINK <libs>...] [ENV <k=v>...])
# One GoogleTest executable from every *.cpp in DIR (default: this folder).
# A folder without sources, or a library of ours that this build does not
# make, is a configure error: a suite is never dropped without a word.
function(qv_tests target)
  cmake_parse_arguments(A "" "DIR;LABEL" "LINK;ENV" ${ARGN})
  if(NOT A_DIR)
    set(A_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${A_DIR}/*.cpp)
  if(NOT srcs)
    message(FATAL_ERROR "${target}: no sources in ${A_DIR}")
  endif()
  foreach(lib ${A_LINK})
    if(NOT TARGET ${lib} AND NOT lib MATCHES "::|^-|^/")
      message(FATAL_ERROR "${target}: ${lib} is not part of this build")
    endif()
  endforeach()
  add_executable(${target} ${srcs})
  target_link_libraries(${target} PRIVATE ${A_LINK} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  # Test code compiles about a third faster at -O1 and runs fast enough.
  target_compile_options(${target} PRIVATE -O1)
  target_compile_definitions(${target} PRIVATE
    QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QV_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/data"
    QV_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # Test discovery splits list-valued properties, so the variables reach the
  # tests through env(1) as the tests' launcher instead.
  if(A_ENV)
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "/usr/bin/env;${A_ENV}")
  endif()
  gtest_discover_tests(${target}
    PROPERTIES LABELS "${A_LABEL}"
    DISCOVERY_TIMEOUT 60)
endfunction()

# qv_fuzzer(<name> <source> LINK <libs>...): a libFuzzer target, only in the fuzz build.
function(qv_fuzzer name src)
  cmake_parse_arguments(A "" "" "LINK" ${ARGN})
  if(NOT QV_FUZZ)
    return()
  endif()
  add_executable(fuzz_${name} ${src})
  target_link_libraries(fuzz_${name} PRIVATE ${A_LINK})
  target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY QV_FUZZERS fuzz_${name})
endfunction()

# qv_benchmark(<name> <source> LINK <libs>...)
function(qv_benchmark name src)
  cmake_parse_arguments(A "" "" "LINK" ${ARGN})
  if(NOT QV_BENCH)
    return()
  endif()
  add_executable(bench_${name} ${src})
  target_link_libraries(bench_${name} PRIVATE ${A_LINK} benchmark::benchmark)
  target_include_directories(bench_${name} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

# Add every immediate subfolder that has a CMakeLists.txt, in name order.
function(qv_all_subdirs)
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
