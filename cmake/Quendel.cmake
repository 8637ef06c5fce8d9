# Helpers shared by every folder's CMakeLists.txt.

set(QUENDEL_TEST_DIR ${CMAKE_BINARY_DIR}/tests)

# An installed tree (cmake --install, the Debian package): programs in bin, run-time libraries in
# lib/quendel, help pages in share/quendel/help. core/System.cpp finds them from the program's
# path by this layout.
set(QUENDEL_INSTALL_BIN_DIR bin)
set(QUENDEL_INSTALL_LIB_DIR lib/quendel)
set(QUENDEL_INSTALL_SHARE_DIR share/quendel)

# quendel_add_test(NAME SOURCES a.cpp b.cpp LIBS x y [GUI])
# One GoogleTest (or Qt Test with GUI) executable, built into <build>/tests and run by CTest with
# short fixed waits and the location of the built programs in QUENDEL_BIN.
function(quendel_add_test name)
  cmake_parse_arguments(ARG "GUI;QTEST" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT QUENDEL_TESTS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES} $<TARGET_OBJECTS:quendel_sanitizer_options>)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QUENDEL_TEST_DIR})
  target_compile_definitions(${name} PRIVATE
      QUENDEL_TEST_BIN_DIR="${QUENDEL_BIN_DIR}"
      QUENDEL_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set(env
      QUENDEL_TIME_SCALE=0.01
      QUENDEL_BIN=${QUENDEL_BIN_DIR}
      QT_QPA_PLATFORM=offscreen)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(ARG_QTEST)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} Qt6::Test quendel_testsupport)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}" TIMEOUT ${ARG_TIMEOUT}
        LABELS "${ARG_LABELS}")
  else()
    # The environment is set by quendel_test_main (a list cannot pass through the properties of
    # discovered tests).
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} quendel_test_main)
    set(props TIMEOUT ${ARG_TIMEOUT})
    if(ARG_LABELS)
      list(APPEND props LABELS "${ARG_LABELS}")
    endif()
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        PROPERTIES ${props})
  endif()
endfunction()

# quendel_shared_library(NAME sources...): a run-time library loaded with dlopen; only its
# extern "C" exports (QUENDEL_EXPORT) are visible.
function(quendel_shared_library name)
  add_library(${name} SHARED ${ARGN})
  set_target_properties(${name} PROPERTIES
      CXX_VISIBILITY_PRESET hidden
      C_VISIBILITY_PRESET hidden
      VISIBILITY_INLINES_HIDDEN ON)
  install(TARGETS ${name} LIBRARY DESTINATION ${QUENDEL_INSTALL_LIB_DIR})
endfunction()

# quendel_program(NAME sources...): a program of the product, installed into bin.
function(quendel_program name)
  add_executable(${name} ${ARGN})
  install(TARGETS ${name} RUNTIME DESTINATION ${QUENDEL_INSTALL_BIN_DIR})
endfunction()

# quendel_test_depends(TEST targets...): TEST needs these programs or libraries built before it
# runs. Nothing happens when the tests are off; a missing target stops the configure.
function(quendel_test_depends test)
  if(NOT QUENDEL_TESTS)
    return()
  endif()
  foreach(dep ${ARGN})
    if(NOT TARGET ${dep})
      message(FATAL_ERROR "${test} needs ${dep}, which is not part of the build")
    endif()
  endforeach()
  add_dependencies(${test} ${ARGN})
endfunction()

# quendel_require_targets(WHO targets...): WHO is built on these; a missing one stops the configure.
function(quendel_require_targets who)
  foreach(dep ${ARGN})
    if(NOT TARGET ${dep})
      message(FATAL_ERROR "${who} needs ${dep}, which is not part of the build")
    endif()
  endforeach()
endfunction()

# The single-node Ceph cluster with its S3 gateway (scripts/ceph-s3.sh), started once for the
# tests that need it and stopped after the last of them.
set(QUENDEL_CEPH_DIR ${CMAKE_BINARY_DIR}/ceph-s3)
if(QUENDEL_TESTS)
  add_test(NAME ceph_s3_start
      COMMAND ${PROJECT_SOURCE_DIR}/scripts/ceph-s3.sh start ${QUENDEL_CEPH_DIR})
  add_test(NAME ceph_s3_stop
      COMMAND ${PROJECT_SOURCE_DIR}/scripts/ceph-s3.sh stop ${QUENDEL_CEPH_DIR})
  set_tests_properties(ceph_s3_start PROPERTIES FIXTURES_SETUP ceph_s3 TIMEOUT 300)
  set_tests_properties(ceph_s3_stop PROPERTIES FIXTURES_CLEANUP ceph_s3)
endif()

# quendel_ceph_test(NAME TARGET): runs the GoogleTest program TARGET once more, as one test,
# against the Ceph gateway instead of s3rver.
function(quendel_ceph_test name target)
  if(NOT QUENDEL_TESTS)
    return()
  endif()
  add_test(NAME ${name} COMMAND ${target})
  set_tests_properties(${name} PROPERTIES
      FIXTURES_REQUIRED ceph_s3
      TIMEOUT 900
      ENVIRONMENT "QUENDEL_S3_SERVER=ceph;QUENDEL_CEPH_S3_ENV=${QUENDEL_CEPH_DIR}/s3.env")
endfunction()
