# Shared build helpers: warnings, library and program targets, test registration.
include(GNUInstallDirs)
set(QP_LIBEXEC_DIR ${CMAKE_INSTALL_LIBEXECDIR}/quillpost)

function(qp_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
endfunction()

# The C++ runtime linked into a program: the event batch starts program after
# program, and loading and relocating the shared C++ library is most of a
# short run's start (about 1.5 ms of 4). The sanitizers bring their own.
function(qp_static_runtime target)
  if(NOT QP_SANITIZE AND NOT QP_FUZZ)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()

# qp_library(NAME SOURCES ... DEPS ...)
function(qp_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT A_SOURCES)
    # Headers only (so far).
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  qp_warnings(${name})
endfunction()

# qp_program(TARGET OUTPUT_NAME SOURCES ... DEPS ...): a program in build/bin and libexec.
function(qp_program target output)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${A_SOURCES})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${output})
  target_link_libraries(${target} PRIVATE ${A_DEPS})
  qp_static_runtime(${target})
  qp_warnings(${target})
  install(TARGETS ${target} RUNTIME DESTINATION ${QP_LIBEXEC_DIR})
endfunction()

# qp_test(NAME SOURCES ... DEPS ...): a GoogleTest binary registered with CTest.
function(qp_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} qp_test_support GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE QP_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
                                             QP_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  qp_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()
