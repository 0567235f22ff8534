# Compile options shared by every target, and helpers to declare libraries and tests.

add_library(quorvel_options INTERFACE)
target_compile_options(quorvel_options INTERFACE -Wall -Wextra -Wpedantic)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 pairs a coroutine frame's sized operator delete with the wrong operator new at -O2
  # and reports every Asio awaitable; the warning says nothing about our code.
  target_compile_options(quorvel_options INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete>)
endif()
if(QUORVEL_WERROR)
  # GCC 12 at -O2 reports maybe-uninitialized through std::optional, std::variant and shared_ptr,
  # and array-bounds/stringop-* inside std::vector::insert, where nothing is wrong; they stay
  # warnings so optimised builds don't fail on library internals.
  target_compile_options(quorvel_options INTERFACE -Werror -Wno-error=maybe-uninitialized
    -Wno-error=array-bounds -Wno-error=stringop-overflow -Wno-error=stringop-overread)
endif()
if(QUORVEL_SANITIZE)
  target_compile_options(quorvel_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(quorvel_options INTERFACE -fsanitize=address,undefined)
endif()
target_compile_definitions(quorvel_options INTERFACE BOOST_ASIO_NO_DEPRECATED SPDLOG_FMT_EXTERNAL)

# quorvel_library(NAME SOURCES ... [DEPS ...]): a static library of one folder.
# Headers are included by their path from the repository root ("rt/channel.hpp", "zevo-base/src/key.hpp").
function(quorvel_library name)
  cmake_parse_arguments(ARG "" "INCLUDE_ROOT" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  if(NOT ARG_INCLUDE_ROOT)
    set(ARG_INCLUDE_ROOT ${PROJECT_SOURCE_DIR})
  endif()
  target_include_directories(${name} PUBLIC ${ARG_INCLUDE_ROOT})
  target_link_libraries(${name} PUBLIC quorvel_options ${ARG_DEPS})
endfunction()

# quorvel_test(NAME SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s]): a GoogleTest binary registered with CTest.
function(quorvel_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE quorvel_options GTest::gtest GTest::gmock GTest::gtest_main ${ARG_DEPS})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

# quorvel_add_subfolders(): adds every subfolder of the current folder that has a CMakeLists.txt
# (for zevo/, its src/<name>/ folders), so a new target group needs no edit of a shared file.
function(quorvel_add_subfolders)
  file(GLOB_RECURSE children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT children)
  foreach(child IN LISTS children)
    get_filename_component(dir ${child} DIRECTORY)
    # Only the outermost CMakeLists.txt of a subtree; nested ones are added by their parent.
    string(FIND "${dir}" "/" slash)
    if(slash EQUAL -1 OR dir MATCHES "^src/[^/]+$")
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
