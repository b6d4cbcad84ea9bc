# The Debian package of the installed program: `cpack -G DEB` in the build folder. Its
# dependencies are read from the shared libraries the program links (dpkg-shlibdeps), and
# libcurl's, which the program loads when it needs it, is named.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantrel-desktop)
set(CPACK_PACKAGE_VENDOR Vantrel)
set(CPACK_PACKAGE_CONTACT "${VANTREL_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop client for the Vantrel AI chat service")
# The extended description: one paragraph, in lines Debian's tools accept (below 80 columns).
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "One window hosts the service's web application. Around it the client keeps"
  "the login for each server address in the system keychain, and offers a local"
  "page (a start-up router, a settings hub and an emergency chat that talks to"
  "the service directly), an application menu and signed self-update.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcurl is loaded when the first transfer needs it, not linked (core/src/curl_on_demand.cpp),
# so dpkg-shlibdeps cannot see it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4")
include(CPack)
