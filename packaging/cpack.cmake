# Debian packages: `make package` (or cpack -G DEB in the build folder) writes
# libvxtof1_<version>_<arch>.deb, libvxtof-dev_... and vxtof-tools_....
set(CPACK_PACKAGE_NAME vxtof)
set(CPACK_PACKAGE_VENDOR "libvxtof developers")
set(CPACK_PACKAGE_CONTACT "libvxtof developers <libvxtof@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Host library for the vxtof USB time-of-flight depth cameras")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tools)
# Programs and shared libraries go in stripped, as Debian ships them.
set(CPACK_STRIP_FILES ON)
# Build output only: sources never go into a package.
set(CPACK_SOURCE_GENERATOR "")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://localhost/libvxtof")
# Dependencies on other packages' libraries come from dpkg-shlibdeps; those on our own packages
# are listed here (they are not installed on the building machine).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(VXTOF_DEB_SELF "libvxtof1 (= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libvxtof1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# A shlibs file, so that packages built against libvxtof1 get their dependency on it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
string(CONCAT CPACK_DEBIAN_RUNTIME_DESCRIPTION
       "Host library for the vxtof USB time-of-flight depth cameras\n"
       "Lists and opens the cameras, streams frames and turns them into distance images, gray "
       "images and point clouds. Ships the udev rule that lets the seat user and the plugdev "
       "group open the camera.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvxtof-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# What the pkg-config file requires and a static link needs; extended as dependencies are added.
set(VXTOF_DEB_DEV_DEPENDS "${VXTOF_DEB_SELF}, libusb-1.0-0-dev, libarchive-dev, libzstd-dev, pkgconf | pkg-config")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${VXTOF_DEB_DEV_DEPENDS}")
string(CONCAT CPACK_DEBIAN_DEV_DESCRIPTION
       "Development files of libvxtof\n"
       "Headers, the static library, pkg-config and CMake package files, and examples.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME vxtof-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${VXTOF_DEB_SELF}")
string(CONCAT CPACK_DEBIAN_TOOLS_DESCRIPTION
       "Command-line tool and virtual camera of libvxtof\n"
       "The vxtof tool captures distance and gray images, point clouds and previews; the virtual "
       "camera (vxtof-virtual) runs any program without hardware.")

include(CPack)
