# Install rules: the libraries, their headers under include/wynWebSockets/ (the include paths stay those
# of the source tree: "server/wynWebSocket_Server.h"), the CMake package (find_package(wynWebSockets)
# gives wynWebSockets::wynwebsockets) and a pkg-config file (wynwebsockets).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(WYN_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/wynWebSockets)
set(WYN_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/wynWebSockets)
set(WYN_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS ${WYN_UMBRELLA_LIBS} wynwebsockets EXPORT wynWebSocketsTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${WYN_INSTALL_INCLUDEDIR})
foreach(lib IN LISTS WYN_UMBRELLA_LIBS)
  get_target_property(dir ${lib} SOURCE_DIR)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
  install(DIRECTORY ${dir}/ DESTINATION ${WYN_INSTALL_INCLUDEDIR}/${rel}
          FILES_MATCHING PATTERN "*.h" PATTERN "resources" EXCLUDE)
endforeach()
install(EXPORT wynWebSocketsTargets NAMESPACE wynWebSockets:: DESTINATION ${WYN_INSTALL_CMAKEDIR}
        FILE wynWebSocketsTargets.cmake)
# A desktop build's key storage links libsecret (static libraries carry it to every program that links them).
set(WYN_CONFIG_DEPENDENCIES "")
set(WYN_PC_REQUIRES "")
if(WYN_BUILD_APPS)
  set(WYN_CONFIG_DEPENDENCIES "find_dependency(PkgConfig)\npkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)\n")
  set(WYN_PC_REQUIRES "libsecret-1")
endif()
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/wynWebSocketsConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/wynWebSocketsConfig.cmake
                              INSTALL_DESTINATION ${WYN_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/wynWebSocketsConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/wynWebSocketsConfig.cmake ${PROJECT_BINARY_DIR}/wynWebSocketsConfigVersion.cmake
        DESTINATION ${WYN_INSTALL_CMAKEDIR})

# pkg-config: static libraries, so every one is on the Libs line, highest layer first, then what they
# use. The prefix is found from the file's own place, so that an install with --prefix elsewhere works.
set(WYN_PC_LIBS "")
set(libs ${WYN_UMBRELLA_LIBS})
list(REVERSE libs)
foreach(lib IN LISTS libs)
  string(APPEND WYN_PC_LIBS " -l${lib}")
endforeach()
string(APPEND WYN_PC_LIBS " -lz")
if(CMAKE_DL_LIBS)
  string(APPEND WYN_PC_LIBS " -l${CMAKE_DL_LIBS}")
endif()
string(APPEND WYN_PC_LIBS " -pthread")
file(RELATIVE_PATH WYN_PC_PREFIX_FROM_PCFILEDIR /wyn-prefix/${WYN_INSTALL_PKGCONFIGDIR} /wyn-prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/wynwebsockets.pc.in ${PROJECT_BINARY_DIR}/wynwebsockets.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/wynwebsockets.pc DESTINATION ${WYN_INSTALL_PKGCONFIGDIR})
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
