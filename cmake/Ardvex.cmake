# One static library per folder, its sources found by glob so that adding a
# file never means editing a list; its tests in tests/ become one GoogleTest
# program registered with CTest under the folder's labels.

set(ARDVEX_WARNINGS -Wall -Wextra -Wpedantic -Werror)

# ardvex_library(NAME name DEPS targets... TEST_DEPS targets... LABELS labels...
#                [SHARDS n])
# With SHARDS, CTest runs the test program as n processes, each taking every
# n-th test (GoogleTest's own sharding): a long program then neither meets
# the per-test timeout under ThreadSanitizer on a small machine nor keeps
# the other cores idle while it runs alone. Its shards start before the
# other tests when CTest has no times of its own yet (a fresh tree): they are
# the longest tests, and one started last keeps a run waiting on it alone
# (the engine's first shard, 90 s under ASan and 240 s under TSan, is as
# long as a whole eight-core run's share).
# The tests that take turns on the private PipeWire server (RESOURCE_LOCK
# private_pipewire) carry COST 90, above the shards: they run one after
# another, some two and a half minutes under ASan (the window's 70 s among
# them), longer than what the rest leaves a core once the shards are done.
# Started by number after the shards, as a fresh tree did, the last of them
# ran alone while the other core idled; started first, the chain takes one
# core while the shards and the short tests fill the other.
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
          set_tests_properties(${ARG_NAME}_${shard} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 900 COST 60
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

# ardvex_targets_below(out): every target defined in the current directory
# and the directories below it, into the variable named out.
function(ardvex_targets_below out)
  set(found)
  set(directories ${CMAKE_CURRENT_SOURCE_DIR})
  while(directories)
    list(POP_FRONT directories directory)
    get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
    list(APPEND directories ${subdirectories})
    get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND found ${targets})
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# ardvex_test_optimize(option): compiles the sources of every test program
# (an executable named *_tests) under the current directory with option
# after CMAKE_CXX_FLAGS, so that its -O level wins there and nowhere else.
function(ardvex_test_optimize option)
  ardvex_targets_below(targets)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE" AND target MATCHES "_tests$")
      set_property(TARGET ${target} APPEND PROPERTY COMPILE_OPTIONS ${option})
    endif()
  endforeach()
endfunction()

# ardvex_unity_batches(): compiles the sources of every target under the
# current directory that asks for a unity build in batches we write
# ourselves. CMake's own batches include each file by its absolute path, so
# a checkout in another folder compiled different text and missed the
# compiler cache for every batch; ours include each file by its path from
# the batch, which is the same in every checkout that keeps its build trees
# in the same place (build/asan, build/tsan ...). The batches follow CMake's
# rules: the target's own order, one language a batch, the target's
# UNITY_BUILD_BATCH_SIZE, and files with flags of their own (or
# SKIP_UNITY_BUILD_INCLUSION) compiled alone. Headers stay in the target, so
# AUTOMOC still finds them (no source here declares a QObject).
function(ardvex_unity_batches)
  ardvex_targets_below(targets)
  foreach(target ${targets})
    ardvex_unity_target(${target})
  endforeach()
endfunction()

function(ardvex_unity_target target)
  get_target_property(type ${target} TYPE)
  get_target_property(unity ${target} UNITY_BUILD)
  if(NOT unity OR NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
    return()
  endif()
  get_target_property(size ${target} UNITY_BUILD_BATCH_SIZE)
  if(NOT size GREATER 0)
    set(size 1000000)
  endif()
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  get_target_property(sources ${target} SOURCES)
  set(kept "")
  set(cxx_files "")
  set(c_files "")
  foreach(source ${sources})
    set(language "")
    if(NOT source MATCHES "\\$<" AND source MATCHES "\\.(cpp|cc|cxx|c)$")
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
      set(language CXX)
      if(source MATCHES "\\.c$")
        set(language C)
      endif()
      foreach(property SKIP_UNITY_BUILD_INCLUSION HEADER_FILE_ONLY GENERATED COMPILE_OPTIONS COMPILE_DEFINITIONS
                       COMPILE_FLAGS INCLUDE_DIRECTORIES)
        get_source_file_property(value ${path} TARGET_DIRECTORY ${target} ${property})
        if(value)
          set(language "")
        endif()
      endforeach()
    endif()
    if(language STREQUAL "CXX")
      list(APPEND cxx_files ${path})
    elseif(language STREQUAL "C")
      list(APPEND c_files ${path})
    else()
      list(APPEND kept ${source})
    endif()
  endforeach()
  set(batches "")
  foreach(language cxx c)
    set(files ${${language}_files})
    set(index 0)
    while(files)
      set(text "// Written by CMake (ardvex_unity_batches): one batch of ${target}'s sources.\n")
      set(count 0)
      set(batch ${binary_dir}/${target}.unity/batch_${index}.cpp)
      if(language STREQUAL "c")
        set(batch ${binary_dir}/${target}.unity/batch_${index}.c)
      endif()
      get_filename_component(batch_dir ${batch} DIRECTORY)
      while(files AND count LESS size)
        list(POP_FRONT files file)
        file(RELATIVE_PATH relative ${batch_dir} ${file})
        string(APPEND text "#include \"${relative}\"\n")
        math(EXPR count "${count} + 1")
      endwhile()
      # Rewritten only when it changes: a new timestamp would recompile the
      # batch at every configure.
      set(old "")
      if(EXISTS ${batch})
        file(READ ${batch} old)
      endif()
      if(NOT old STREQUAL text)
        file(WRITE ${batch} "${text}")
      endif()
      list(APPEND batches ${batch})
      math(EXPR index "${index} + 1")
    endwhile()
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD OFF SOURCES "${kept};${batches}")
endfunction()
