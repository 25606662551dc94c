# Install rules, the CMake and pkg-config packages, and the Debian packages built by CPack.
#
# Three components, one Debian package each:
#   runtime  libvxtof1     the shared library, the udev rule
#   dev      libvxtof-dev  headers, libvxtof.so link, static library, pkg-config and CMake files,
#                          examples
#   tools    vxtof-tools   the vxtof tool, the virtual camera and its runner, the tool's help text
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VXTOF_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vxtof)
# udev reads rules from <prefix>/lib/udev/rules.d (/usr/lib/udev/rules.d for a package).
set(VXTOF_UDEV_DIR lib/udev/rules.d)
set(VXTOF_DOC_RUNTIME ${CMAKE_INSTALL_DATADIR}/doc/libvxtof1)
set(VXTOF_DOC_DEV ${CMAKE_INSTALL_DATADIR}/doc/libvxtof-dev)
set(VXTOF_DOC_TOOLS ${CMAKE_INSTALL_DATADIR}/doc/vxtof-tools)

# The library.
install(TARGETS vxtof EXPORT vxtofTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS vxtof_static EXPORT vxtofTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/vxtof DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT dev FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_SOURCE_DIR}/packaging/60-vxtof.rules DESTINATION ${VXTOF_UDEV_DIR}
        COMPONENT runtime)

# pkg-config: the prefix is found from where the .pc file lies, so a copied or unpacked tree
# works wherever it ends up.
file(RELATIVE_PATH VXTOF_PC_TO_PREFIX /_/${CMAKE_INSTALL_LIBDIR}/pkgconfig /_)
string(REGEX REPLACE "/$" "" VXTOF_PC_TO_PREFIX "${VXTOF_PC_TO_PREFIX}")
# What a static link needs beyond the library itself (the library is C++). Other dependencies
# are appended here as the library gains them.
set(VXTOF_PC_REQUIRES_PRIVATE "libusb-1.0 libarchive libzstd")
set(VXTOF_PC_LIBS_PRIVATE "-lstdc++ -lm -pthread")
configure_file(${PROJECT_SOURCE_DIR}/cmake/vxtof.pc.in ${PROJECT_BINARY_DIR}/vxtof.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vxtof.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT dev)

# CMake: find_package(vxtof 1.20) gives vxtof::vxtof and vxtof::vxtof_static.
install(EXPORT vxtofTargets NAMESPACE vxtof:: DESTINATION ${VXTOF_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vxtofConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/vxtofConfig.cmake
                              INSTALL_DESTINATION ${VXTOF_CMAKE_DIR}
                              PATH_VARS CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vxtofConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vxtofConfig.cmake ${PROJECT_BINARY_DIR}/vxtofConfigVersion.cmake
        DESTINATION ${VXTOF_CMAKE_DIR} COMPONENT dev)

# The examples, as sources to copy from.
install(FILES ${PROJECT_SOURCE_DIR}/examples/capture_distance.c
              ${PROJECT_SOURCE_DIR}/examples/callback_stream.c
              ${PROJECT_SOURCE_DIR}/examples/probe.c
        DESTINATION ${VXTOF_DOC_DEV}/examples COMPONENT dev)

# The virtual camera and its runner. The runner finds the bus in the lib directory next to its
# own bin directory; the tool does the same.
install(TARGETS vxtof_vcam LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT tools)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/vxtof-virtual DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT tools)

if(TARGET vxtof_tool)
  # Relocatable: the tool finds libvxtof.so.1 relative to itself in any prefix.
  file(RELATIVE_PATH VXTOF_BIN_TO_LIB /_/${CMAKE_INSTALL_BINDIR} /_/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(vxtof_tool PROPERTIES INSTALL_RPATH "$ORIGIN/${VXTOF_BIN_TO_LIB}")
  install(TARGETS vxtof_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  # The tool's help, every command's included, as the reference page of the package.
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/vxtof-help.txt
                     COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:vxtof_tool>
                             -DOUT=${PROJECT_BINARY_DIR}/vxtof-help.txt
                             -P ${PROJECT_SOURCE_DIR}/packaging/help_text.cmake
                     DEPENDS vxtof_tool ${PROJECT_SOURCE_DIR}/packaging/help_text.cmake
                     COMMENT "Writing the vxtof tool's help text")
  add_custom_target(vxtof_help_text ALL DEPENDS ${PROJECT_BINARY_DIR}/vxtof-help.txt)
  install(FILES ${PROJECT_BINARY_DIR}/vxtof-help.txt DESTINATION ${VXTOF_DOC_TOOLS}
          COMPONENT tools)
endif()

# The licence, as Debian wants it: a copyright file in every package's doc folder.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${VXTOF_DOC_RUNTIME} COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${VXTOF_DOC_DEV} COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${VXTOF_DOC_TOOLS} COMPONENT tools)

include(${PROJECT_SOURCE_DIR}/packaging/cpack.cmake)
