# Shared helpers for the folder CMakeLists.

# Keeps only the names that are targets already (lower layers are added first), plus system libraries
# given as plain names after SYSTEM.
function(wyn_existing_targets out)
  set(result "")
  foreach(dep IN LISTS ARGN)
    if(TARGET ${dep} OR NOT dep MATCHES "^wyn_")
      list(APPEND result ${dep})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# wyn_library(<target> [SOURCES ...] [DEPS ...]): one static library per folder. Without SOURCES every
# .cpp of the folder is taken. A folder with no sources yet makes no target.
function(wyn_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT ARG_SOURCES)
    return()
  endif()
  wyn_existing_targets(deps ${ARG_DEPS})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${deps} Threads::Threads)
endfunction()

# wyn_test(<name> LABEL <label> [SOURCES ...] [DEPS ...]): one GoogleTest executable, registered with
# CTest and labelled. Without SOURCES every .cpp of the folder is taken.
function(wyn_test name)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT ARG_SOURCES)
    return()
  endif()
  wyn_existing_targets(deps ${ARG_DEPS})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${deps} wyn_testsupport GTest::gtest GTest::gmock Threads::Threads)
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES LABELS ${ARG_LABEL}
    DISCOVERY_TIMEOUT 60)
endfunction()
