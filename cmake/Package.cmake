# The Debian package of the installed program: `cpack -G DEB` in the build folder. Its
# dependencies are read from the shared libraries the program links (dpkg-shlibdeps).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantrel-desktop)
set(CPACK_PACKAGE_VENDOR Vantrel)
set(CPACK_PACKAGE_CONTACT "Vantrel <desktop@${VANTREL_PRODUCT_DOMAIN}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop client for the Vantrel AI chat service")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
