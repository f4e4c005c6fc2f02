# clang 14 cannot build UBSan's function check into a coroutine ("Cannot represent a
# difference across sections"): files that hold coroutines go without that one check there.
function(zorv_coroutine_ubsan_fix)
  if(NOT ZORV_UBSAN OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR
     CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 15)
    return()
  endif()
  foreach(src IN LISTS ARGN)
    file(STRINGS ${src} coro REGEX "co_await|co_return|co_yield|co_spawn|awaitable<|utils/chan_async\\.h")
    if(coro)
      set_property(SOURCE ${src} APPEND PROPERTY COMPILE_OPTIONS -fno-sanitize=function)
    endif()
  endforeach()
endfunction()

# zorv_library(NAME [DEPS lib...])
#   One library per folder: every .cpp in the folder that is not a test (*_test.cpp) or a
#   program entry (main.cpp). Headers are included from the repository root ("utils/json.h").
function(zorv_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "(_test|/main)\\.cpp$")
  zorv_coroutine_ubsan_fix(${srcs})
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# zorv_tests(PREFIX [DEPS lib...] [LABELS label...] [LOCK name])
#   (The discovered tests' properties reach ctest as one flat list, so a test carries the
#   PREFIX as its one label; LABELS names what else it needs, such as the test servers.)
#   One test program per *_test.cpp in the folder's tests/ sub-folder, so a broken test file
#   never stops the others from building. Tests live in tests/ only: a *_test.cpp beside the
#   code stops the configuration, since no program would build it. Tests that share a LOCK
#   never run at the same time (ctest's RESOURCE_LOCK).
function(zorv_tests prefix)
  file(GLOB stray CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(stray)
    message(FATAL_ERROR "tests live in the tests/ sub-folder of their folder; move: ${stray}")
  endif()
  if(NOT ZORV_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "LOCK" "DEPS;LABELS" ${ARGN})
  set(lock)
  if(ARG_LOCK)
    set(lock RESOURCE_LOCK ${ARG_LOCK})
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  zorv_coroutine_ubsan_fix(${tests})
  foreach(t IN LISTS tests)
    get_filename_component(base ${t} NAME_WE)
    set(exe ${prefix}_${base})
    add_executable(${exe} ${t})
    target_link_libraries(${exe} PRIVATE ${ARG_DEPS} GTest::gtest_main GTest::gmock)
    target_compile_definitions(${exe} PRIVATE ZORV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                              ZORV_BINARY_DIR="${PROJECT_BINARY_DIR}")
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS ${prefix} ${lock})
  endforeach()
endfunction()
