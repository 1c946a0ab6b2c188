# One static library per folder, its sources found by glob so that adding a
# file never means editing a list; its tests in tests/ become one GoogleTest
# program registered with CTest under the folder's labels.

set(ARDVEX_WARNINGS -Wall -Wextra -Wpedantic -Werror)

# ardvex_library(NAME name DEPS targets... TEST_DEPS targets... LABELS labels...
#                [SHARDS n])
# With SHARDS, CTest runs the test program as n processes, each taking every
# n-th test (GoogleTest's own sharding): a long program then neither meets
# the per-test timeout under ThreadSanitizer on a small machine nor keeps
# the other cores idle while it runs alone.
function(ardvex_library)
  cmake_parse_arguments(ARG "" "NAME;SHARDS" "DEPS;TEST_DEPS;LABELS" ${ARGN})
  # C sources too: the shims over variadic C interfaces are plain C.
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  if(sources)
    add_library(${ARG_NAME} STATIC ${sources} ${headers})
    set(scope PUBLIC)
  else()
    add_library(${ARG_NAME} INTERFACE)
    set(scope INTERFACE)
  endif()
  add_library(ardvex::${ARG_NAME} ALIAS ${ARG_NAME})
  # Includes are written from the repository root: "ArdvexCore/wire/ArdvexPacket.h".
  target_include_directories(${ARG_NAME} ${scope} ${PROJECT_SOURCE_DIR})
  target_link_libraries(${ARG_NAME} ${scope} ${ARG_DEPS})
  if(sources)
    target_compile_options(${ARG_NAME} PRIVATE ${ARDVEX_WARNINGS})
  endif()

  if(NOT ARDVEX_FUZZ)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(tests)
      add_executable(${ARG_NAME}_tests ${tests})
      target_compile_options(${ARG_NAME}_tests PRIVATE ${ARDVEX_WARNINGS})
      target_link_libraries(${ARG_NAME}_tests PRIVATE ${ARG_NAME} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
      if(ARG_SHARDS)
        math(EXPR last "${ARG_SHARDS} - 1")
        foreach(shard RANGE ${last})
          add_test(NAME ${ARG_NAME}_${shard} COMMAND ${ARG_NAME}_tests)
          set_tests_properties(${ARG_NAME}_${shard} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 900
            ENVIRONMENT "GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${shard}")
        endforeach()
      else()
        add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME}_tests)
        set_tests_properties(${ARG_NAME} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 600)
      endif()
      if("tsan" IN_LIST ARG_LABELS)
        ardvex_tsan_program(${ARG_NAME}_tests)
      endif()
    endif()
  endif()
endfunction()

# ardvex_tsan_program(target...): programs that tests labelled "tsan" run, so
# the thread-sanitizer tree builds the target ardvex_tsan_programs and not
# everything else beside them.
function(ardvex_tsan_program)
  set_property(GLOBAL APPEND PROPERTY ARDVEX_TSAN_PROGRAMS ${ARGN})
endfunction()

# ardvex_qt_tsan(test...): runs the named tests (or, for a sharded program,
# each of its shards) with the suppressions for the uninstrumented Qt
# libraries (cmake/tsan-qt.supp) in the thread-sanitizer tree.
function(ardvex_qt_tsan)
  if(ARDVEX_SANITIZE MATCHES "thread")
    foreach(name ${ARGN})
      set(tests "")
      if(TEST ${name})
        set(tests ${name})
      else()
        foreach(shard RANGE 15)
          if(TEST ${name}_${shard})
            list(APPEND tests ${name}_${shard})
          endif()
        endforeach()
      endif()
      if(NOT tests)
        message(FATAL_ERROR "ardvex_qt_tsan: no test named ${name}")
      endif()
      foreach(test ${tests})
        set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
                     "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan-qt.supp")
      endforeach()
    endforeach()
  endif()
endfunction()
