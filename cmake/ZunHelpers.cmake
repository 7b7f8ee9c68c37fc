# Build helpers shared by every module.
#
# Log backends.  Production code logs through ZUN_LOG_BACKEND (LTTng-UST or
# nothing); unit tests see their log lines through the capture backend.  The
# log calls are macros, so a library is compiled once per backend it is used
# with: zun_library(foo ...) makes `foo` (production) and, with tests on,
# `foo_capture`.

include(CMakeParseArguments)

set(ZUN_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)

set(ZUN_LOG_VARIANTS prod)
if(ZUN_BUILD_TESTS OR ZUN_BUILD_FUZZERS)
  list(APPEND ZUN_LOG_VARIANTS capture)
endif()

# zun_library(<name> [APP] SOURCES ... [ZUN_DEPS ...] [DEPS ...] [INCLUDES ...])
#   APP       sources log through the application's provider
#   ZUN_DEPS  other zun_library targets (the variant of the same backend is linked)
#   DEPS      anything else
function(zun_library name)
  cmake_parse_arguments(A "APP" "" "SOURCES;PROD_SOURCES;ZUN_DEPS;DEPS;INCLUDES" ${ARGN})
  foreach(variant ${ZUN_LOG_VARIANTS})
    if(variant STREQUAL "prod")
      set(tgt ${name})
      set(suffix "")
      set(srcs ${A_SOURCES} ${A_PROD_SOURCES})
    else()
      set(tgt ${name}_${variant})
      set(suffix _${variant})
      set(srcs ${A_SOURCES})
    endif()
    add_library(${tgt} STATIC ${srcs})
    target_include_directories(${tgt} PUBLIC ${A_INCLUDES})
    target_link_libraries(${tgt} PUBLIC zun_log_${variant} ${A_DEPS})
    foreach(dep ${A_ZUN_DEPS})
      target_link_libraries(${tgt} PUBLIC ${dep}${suffix})
    endforeach()
    if(A_APP)
      target_compile_definitions(${tgt} PRIVATE ZUN_LOG_MODULE_APP)
    endif()
  endforeach()
endfunction()

# zun_test(<name> SOURCES ... LIBS ... [LABEL unit|integration|e2e|lttng] [TIMEOUT s])
# One test binary, one ctest entry.  Unit tests link GoogleTest's main.
function(zun_test name)
  cmake_parse_arguments(A "" "LABEL;TIMEOUT" "SOURCES;LIBS;ARGS" ${ARGN})
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  if(NOT A_LABEL STREQUAL "unit" AND NOT ZUN_PROCESS_TESTS)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gmock GTest::gtest_main)
  # A test whose case leans on what qemu-user does not emulate faithfully
  # (a file size limit, a pipe filled by another thread) skips that case.
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    target_compile_definitions(${name} PRIVATE ZUN_TEST_UNDER_EMULATOR=1)
  endif()
  add_test(NAME ${name} COMMAND ${name} ${A_ARGS})
  set_tests_properties(${name} PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT})
endfunction()

# zun_daemon_test(<name>): a test that starts zun-diaghandler also carries
# the label `daemon`; `ctest -L daemon` with ZUN_DAEMON_COMMAND set runs these
# against another build of the daemon (the armhf one under qemu-arm in CI).
function(zun_daemon_test name)
  if(TARGET ${name})
    set_property(TEST ${name} APPEND PROPERTY LABELS daemon)
    add_dependencies(${name} zun-diaghandler)
  endif()
endfunction()
