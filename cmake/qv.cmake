# Small helpers so that each folder's build is a few lines. Sources and
# public headers are listed in each folder's CMakeLists.txt.
#
# Include folders are closed: a target sees its own folder and the public
# headers of what it links, nothing else of the tree. A library's public
# headers are its include/ folder, or, for the libraries whose headers sit
# beside their sources and are included by their path from the top
# ("engine/asn1/tlv.h"), a folder in the build tree holding links to just
# the headers listed as HEADERS. Its other headers are private and included
# by bare name.

# Add the listed subdirectories; a listed one without a CMakeLists.txt is a
# configure error.
function(qv_subdirs)
  foreach(dir ${ARGN})
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${dir}: no CMakeLists.txt")
    endif()
    add_subdirectory(${dir})
  endforeach()
endfunction()

# Every name in LINK must be a target of this build, an imported target
# (Name::Name) or a flag, so that a library of ours that is missing is a
# configure error instead of a link against a file that is not there.
# System libraries by plain name are linked with target_link_libraries.
function(qv_check_links owner)
  foreach(lib ${ARGN})
    if(NOT TARGET ${lib} AND NOT lib MATCHES "::|^-|^/|^\\$<")
      message(FATAL_ERROR "${owner}: ${lib} is not part of this build")
    endif()
  endforeach()
endfunction()

# The listed files, as absolute paths; a missing one or an empty list is a
# configure error.
function(qv_listed_files owner what out)
  if(NOT ARGN)
    message(FATAL_ERROR "${owner}: no ${what} listed")
  endif()
  set(files "")
  foreach(file ${ARGN})
    get_filename_component(path ${file} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(NOT EXISTS ${path})
      message(FATAL_ERROR "${owner}: ${file} does not exist")
    endif()
    list(APPEND files ${path})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# Public headers kept beside the sources: a folder of links to just them,
# under their path from the top, made anew at each configure so that a
# header taken off the list is gone from it.
function(qv_public_headers target scope)
  set(dir ${CMAKE_BINARY_DIR}/include/${target})
  file(REMOVE_RECURSE ${dir})
  foreach(header ${ARGN})
    file(RELATIVE_PATH name ${PROJECT_SOURCE_DIR} ${header})
    get_filename_component(parent ${dir}/${name} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${header} ${dir}/${name} SYMBOLIC)
  endforeach()
  target_include_directories(${target} ${scope} ${dir})
endfunction()

# qv_library(<target> STATIC|SHARED SOURCES <files>... [HEADERS <files>...]
#            [LINK <libs>...] [VERSION_SCRIPT <file>] [OUTPUT_NAME <name>])
# The library's include/ folder, if it has one, and its HEADERS are public;
# its own folder is private.
function(qv_library target type)
  cmake_parse_arguments(A "" "VERSION_SCRIPT;OUTPUT_NAME" "SOURCES;HEADERS;LINK" ${ARGN})
  if(A_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "${target}: unknown arguments ${A_UNPARSED_ARGUMENTS}")
  endif()
  qv_listed_files(${target} sources srcs ${A_SOURCES})
  qv_check_links(${target} ${A_LINK})
  set(headers "")
  if(A_HEADERS)
    qv_listed_files(${target} headers headers ${A_HEADERS})
  endif()
  add_library(${target} ${type} ${srcs} ${headers})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  if(headers)
    qv_public_headers(${target} PUBLIC ${headers})
  endif()
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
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

# qv_headers(<target> [HEADERS <files>...] [LINK <libs>...]): a library that
# is only headers, or the headers of one that is loaded at run time.
function(qv_headers target)
  cmake_parse_arguments(A "" "" "HEADERS;LINK" ${ARGN})
  qv_check_links(${target} ${A_LINK})
  add_library(${target} INTERFACE)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  if(A_HEADERS)
    qv_listed_files(${target} headers headers ${A_HEADERS})
    qv_public_headers(${target} INTERFACE ${headers})
  endif()
  if(A_LINK)
    target_link_libraries(${target} INTERFACE ${A_LINK})
  endif()
endfunction()

# qv_tests(<target> LABEL <label> SOURCES <files>... [LINK <libs>...] [ENV <k=v>...]
#          [PREFIX <prefix of the test names>])
# One GoogleTest executable. Besides what it links it sees tests/, the home
# of the shared test support. No sources, or a library of ours that this
# build does not make, is a configure error: a suite is never dropped
# without a word.
function(qv_tests target)
  cmake_parse_arguments(A "" "LABEL;PREFIX" "SOURCES;LINK;ENV" ${ARGN})
  if(A_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "${target}: unknown arguments ${A_UNPARSED_ARGUMENTS}")
  endif()
  qv_listed_files(${target} sources srcs ${A_SOURCES})
  qv_check_links(${target} ${A_LINK})
  add_executable(${target} ${srcs})
  target_link_libraries(${target} PRIVATE ${A_LINK} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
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
    TEST_PREFIX "${A_PREFIX}"
    PROPERTIES LABELS "${A_LABEL}"
    DISCOVERY_TIMEOUT 60)
endfunction()

# qv_fuzzer(<name> <source> LINK <libs>...): a libFuzzer target (the fuzz
# build adds tests/fuzz alone). It sees tests/ for the shared test support.
function(qv_fuzzer name src)
  cmake_parse_arguments(A "" "" "LINK" ${ARGN})
  qv_check_links(fuzz_${name} ${A_LINK})
  add_executable(fuzz_${name} ${src})
  target_link_libraries(fuzz_${name} PRIVATE ${A_LINK})
  target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY QV_FUZZERS fuzz_${name})
endfunction()

# qv_benchmark(<name> <source> LINK <libs>...): a benchmark program (bench/
# is added only with QV_BENCH). It sees tests/ for the shared test support
# and bench/ for the benchmarks' own.
function(qv_benchmark name src)
  cmake_parse_arguments(A "" "" "LINK" ${ARGN})
  qv_check_links(bench_${name} ${A_LINK})
  add_executable(bench_${name} ${src})
  target_link_libraries(bench_${name} PRIVATE ${A_LINK} benchmark::benchmark)
  target_include_directories(bench_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/bench)
endfunction()
