# Install rules, the CMake package, the pkg-config file and the Debian
# packages. Two install components: "runtime" (the shared library when built,
# the programs, README and LICENSE) and "development" (headers, the static
# library or the shared one's link name, the CMake and pkg-config files).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(orvane_package orvane-executor)
set(orvane_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/${orvane_package})
set(orvane_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${orvane_package})

# The runtime's private dependencies. A static library hands them on to every
# program that links it, so then the package config finds them, the .pc file
# lists them and the development package depends on them. Add a new one to
# each of the three lists (a shared library needs them only at run time, and
# dpkg-shlibdeps finds those packages by itself).
set(orvane_static_find_dependencies "CURL" "prometheus-cpp CONFIG" "OpenSSL")  # find_dependency() arguments
set(orvane_static_pc_libs -lcurl -lprometheus-cpp-core -lssl -lcrypto)  # pkg-config link flags
set(orvane_static_deb_depends "libcurl4-openssl-dev | libcurl-dev" "prometheus-cpp-dev" "libssl-dev")
foreach(lib IN LISTS CMAKE_DL_LIBS)
  list(APPEND orvane_static_pc_libs -l${lib})
endforeach()
list(APPEND orvane_static_pc_libs -pthread)

# ---------------------------------------------------------------- the library
get_target_property(orvane_library_type orvane_executor TYPE)
install(TARGETS orvane_executor EXPORT orvane-executor-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
          NAMELINK_COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/orvane ${PROJECT_BINARY_DIR}/include/orvane
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development
  FILES_MATCHING PATTERN "*.h")

# ---------------------------------------------------------------- programs, texts
foreach(program orvane-demo orvane-dev orvane-example orvane-agent)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  endif()
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
  DESTINATION ${orvane_doc_dir} COMPONENT runtime)
# The README links its pages under docs/: they go beside it.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${orvane_doc_dir}/docs COMPONENT runtime
  FILES_MATCHING PATTERN "*.md")

# ---------------------------------------------------------------- orvane-agent as a service
# The units name the program where this install puts it, so they are made at
# install time (the package's prefix is only known then).
set(orvane_agent_units orvane-agent.service orvane-agent@.service)
set(orvane_agent_dist ${PROJECT_SOURCE_DIR}/agent/dist)
if(TARGET orvane-agent)
  install(CODE "
    set(ORVANE_AGENT_PROGRAM \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/orvane-agent\")
    foreach(unit ${orvane_agent_units})
      configure_file(\"${orvane_agent_dist}/\${unit}.in\" \"${PROJECT_BINARY_DIR}/agent/units/\${unit}\" @ONLY)
    endforeach()" COMPONENT runtime)
  list(TRANSFORM orvane_agent_units PREPEND ${PROJECT_BINARY_DIR}/agent/units/)
  install(FILES ${orvane_agent_units} DESTINATION lib/systemd/system COMPONENT runtime)
  install(FILES ${orvane_agent_dist}/orvane-agent.sysusers DESTINATION lib/sysusers.d
          RENAME orvane-agent.conf COMPONENT runtime)
  install(FILES ${orvane_agent_dist}/agent.toml DESTINATION ${orvane_doc_dir} COMPONENT runtime)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${orvane_agent_dist}/postinst ${orvane_agent_dist}/prerm)
endif()

# ---------------------------------------------------------------- CMake package
if(orvane_library_type STREQUAL "STATIC_LIBRARY")
  set(orvane_find_dependencies ${orvane_static_find_dependencies})
else()
  set(orvane_find_dependencies "")
endif()
set(ORVANE_FIND_DEPENDENCIES "")
foreach(dep IN LISTS orvane_find_dependencies)
  string(APPEND ORVANE_FIND_DEPENDENCIES "find_dependency(${dep})\n")
endforeach()
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/orvane-executor-config.cmake.in
  ${PROJECT_BINARY_DIR}/${orvane_package}-config.cmake
  INSTALL_DESTINATION ${orvane_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/${orvane_package}-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(EXPORT orvane-executor-targets NAMESPACE orvane::
  FILE ${orvane_package}-targets.cmake
  DESTINATION ${orvane_cmake_dir} COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/${orvane_package}-config.cmake
              ${PROJECT_BINARY_DIR}/${orvane_package}-config-version.cmake
  DESTINATION ${orvane_cmake_dir} COMPONENT development)

# ---------------------------------------------------------------- pkg-config
# Paths relative to the .pc file, so the installed tree may be moved (and a
# "cmake --install --prefix" elsewhere works).
file(RELATIVE_PATH ORVANE_PC_PREFIX
  /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
string(REGEX REPLACE "/$" "" ORVANE_PC_PREFIX "${ORVANE_PC_PREFIX}")
if(orvane_library_type STREQUAL "STATIC_LIBRARY")
  # Plain "--libs" must give a line that links; "--static" adds nothing.
  list(JOIN orvane_static_pc_libs " " ORVANE_PC_LIBS)
  set(ORVANE_PC_LIBS_PRIVATE "")
else()
  set(ORVANE_PC_LIBS "")
  list(JOIN orvane_static_pc_libs " " ORVANE_PC_LIBS_PRIVATE)
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/orvane-executor.pc.in
  ${PROJECT_BINARY_DIR}/${orvane_package}.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/${orvane_package}.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# ---------------------------------------------------------------- Debian packages
# "cpack -G DEB" in the build folder: orvane-executor (runtime) and
# orvane-executor-dev (development, depends on the former of the same version).
set(CPACK_PACKAGE_NAME ${orvane_package})
set(CPACK_PACKAGE_VENDOR "the orvane-executor authors")
set(CPACK_PACKAGE_CONTACT "the orvane-executor authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "C++20 runtime that runs a central job scheduler's jobs on this host")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${orvane_package})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${orvane_package}-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
if(orvane_library_type STREQUAL "STATIC_LIBRARY")
  list(JOIN orvane_static_deb_depends ", " CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS)
endif()
include(CPack)
