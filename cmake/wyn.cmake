# Shared helpers for the folder CMakeLists.
include(GNUInstallDirs)

# wyn_target_of(<out> <folder>): the library target of a folder of the layer table ("platform/net" gives
# wyn_platform_net).
function(wyn_target_of out dir)
  string(REPLACE "/" "_" name "${dir}")
  set(${out} wyn_${name} PARENT_SCOPE)
endfunction()

# Keeps the dependencies that are targets already (lower layers are added first) and system libraries
# given as plain names. A wyn_ name that is no target fails the configure, unless it is the library of
# a folder of the layer table that has no sources yet (a layer not written yet): a mistyped name, or a
# folder of a higher layer (added later), must not vanish from the link line unnoticed.
function(wyn_existing_targets out)
  set(result "")
  foreach(dep IN LISTS ARGN)
    if(TARGET ${dep} OR NOT dep MATCHES "^wyn_")
      list(APPEND result ${dep})
      continue()
    endif()
    set(folder "")
    foreach(dir IN LISTS WYN_LIBRARY_DIRS)
      wyn_target_of(lib ${dir})
      if(lib STREQUAL dep)
        set(folder ${dir})
      endif()
    endforeach()
    if(folder STREQUAL "")
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}: unknown dependency ${dep} (not a library of "
                          "WYN_LAYERS in CMakeLists.txt, nor a target defined before)")
    endif()
    file(GLOB sources ${PROJECT_SOURCE_DIR}/${folder}/*.cpp)
    if(sources AND EXISTS ${PROJECT_SOURCE_DIR}/${folder}/CMakeLists.txt)
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}: dependency ${dep} is not a lower layer (it is not "
                          "defined yet; see WYN_LAYERS in CMakeLists.txt)")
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
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
                                              $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/wynWebSockets>)
  # The headers need C++20: a program that links the library gets it without asking.
  target_compile_features(${target} PUBLIC cxx_std_20)
  target_link_libraries(${target} PUBLIC ${deps} Threads::Threads)
endfunction()

# wyn_test(<name> [LABEL <label>] [SOURCES ...] [DEPS ...]): one GoogleTest executable, registered with
# CTest and labelled; the label defaults to the folder's path under tests/ with "_" for "/" (the label
# the ThreadSanitizer run selects by). Without SOURCES every .cpp of the folder is taken.
function(wyn_test name)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
    string(REPLACE "/" "_" ARG_LABEL "${rel}")
  endif()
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

# wyn_check_packages(<part>...): fails the configure when a Debian package that scripts/packages lists
# under one of the parts is not installed: without this a missing library or peer tool would quietly
# drop code or tests from the build while CI stays green. `make setup` (scripts/setup) installs them.
# Off with -DWYN_CHECK_PACKAGES=OFF, or where dpkg is absent.
function(wyn_check_packages)
  find_program(WYN_DPKG_QUERY dpkg-query)
  if(NOT WYN_DPKG_QUERY)
    message(STATUS "dpkg-query not found: the packages of scripts/packages are not checked")
    return()
  endif()
  file(STRINGS ${PROJECT_SOURCE_DIR}/scripts/packages lines)
  set(wanted "")
  set(part "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" line)
    if(line MATCHES "^\\[([a-z]+)\\]$")
      set(part ${CMAKE_MATCH_1})
    elseif(line AND part IN_LIST ARGN AND NOT line IN_LIST wanted)
      list(APPEND wanted ${line})
    endif()
  endforeach()
  if(NOT wanted)
    return()
  endif()
  execute_process(COMMAND ${WYN_DPKG_QUERY} -W "-f=\${Package}\t\${Status}\n" ${wanted}
                  OUTPUT_VARIABLE out ERROR_QUIET)
  string(REPLACE "\n" ";" out_lines "${out}")
  set(installed "")
  foreach(line IN LISTS out_lines)
    if(line MATCHES "^([^\t:]+)(:[^\t]*)?\t.* ok installed$")
      list(APPEND installed ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(missing "")
  foreach(p IN LISTS wanted)
    if(NOT p IN_LIST installed)
      list(APPEND missing ${p})
    endif()
  endforeach()
  if(missing)
    list(JOIN missing " " names)
    list(JOIN ARGN " " parts)
    message(FATAL_ERROR "Packages of scripts/packages not installed: ${names}. Run `bash scripts/setup ${parts}` "
                        "(or switch the part off; -DWYN_CHECK_PACKAGES=OFF skips this check).")
  endif()
endfunction()

# wyn_resources(<target> FUNCTION <name> FILES ...): compiles the files into <target> as named resources
# (cmake/embed-resources.cmake says how they are named), regenerated when a file changes. The target's
# code calls wyn::detail::<name>() before its first look-up, which also keeps the table in the link.
function(wyn_resources target)
  cmake_parse_arguments(ARG "" "FUNCTION" "FILES" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${ARG_FUNCTION}.cpp)
  # "|" joins the list, since a ";" would split the command's argument.
  list(JOIN ARG_FILES "|" files)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${out} -DFUNCTION=${ARG_FUNCTION} "-DFILES=${files}"
            -P ${PROJECT_SOURCE_DIR}/cmake/embed-resources.cmake
    DEPENDS ${ARG_FILES} ${PROJECT_SOURCE_DIR}/cmake/embed-resources.cmake
    COMMENT "Embedding resources of ${target}" VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
