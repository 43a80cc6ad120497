# Linux packages of the program through CPack: a .deb with the program, its
# desktop entry and icon, and the licence as the package's copyright file.
# scripts/package-deb builds one into build/package.

if(NOT TARGET morvane OR NOT UNIX OR APPLE)
  return()
endif()

include(GNUInstallDirs)

# An installed program started from the menu runs in the user's home folder,
# so the icon, logo and licence must travel inside it: cpack refuses a build
# without them.
if(NOT MORVANE_EMBED_RESOURCES)
  set(_morvane_check ${CMAKE_CURRENT_BINARY_DIR}/morvane_package_check.cmake)
  file(WRITE ${_morvane_check}
       "message(FATAL_ERROR \"Packages need MORVANE_EMBED_RESOURCES=ON (scripts/package-deb sets it)\")\n")
  set(CPACK_PRE_BUILD_SCRIPTS ${_morvane_check})
endif()

install(FILES ${PROJECT_SOURCE_DIR}/packaging/morvane.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# The 256 x 256 logo is the application icon of the menus and the task bar.
install(FILES ${PROJECT_SOURCE_DIR}/assets/logo.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps
        RENAME morvane.png)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE.txt
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/morvane
        RENAME copyright)
# What of others' software the program holds (nlohmann/json), with its
# licence; the licence viewer points here.
execute_process(
  COMMAND bash ${PROJECT_SOURCE_DIR}/packaging/third-party-notices deb ${CMAKE_CURRENT_BINARY_DIR}/THIRD-PARTY-NOTICES.txt
  RESULT_VARIABLE _morvane_notices)
if(NOT _morvane_notices EQUAL 0)
  message(FATAL_ERROR "packaging/third-party-notices failed")
endif()
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/THIRD-PARTY-NOTICES.txt
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/morvane)

set(CPACK_PACKAGE_NAME morvane)
set(CPACK_PACKAGE_VENDOR "Brenholt")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Presses keyboard keys at intervals, with saved profiles")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Morvane presses keyboard keys for you, over and over: taps or timed holds, cycling\n"
    "through a list of keys at fixed, random or jittered intervals, until you stop it\n"
    "from its window or with a global stop key. Settings are kept as named profiles.\n"
    "Works on X11 desktops (XTest) and on Wayland desktops: wlroots compositors (sway,\n"
    "Hyprland, river, labwc) through a virtual keyboard, KDE Plasma through its fake input.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE.txt)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Brenholt <morvane@brenholt.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Libraries the program links (Qt 6, Xlib, XTest, the C++ runtime) are found
# by dpkg-shlibdeps. Qt loads its X11 platform plugin at run time, so that
# package is named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
# On a Wayland desktop the window runs through XWayland (so the stop key is
# seen while it has the focus); Qt's Wayland plugin serves a desktop without it.
set(_morvane_wayland_recommends "qt6-wayland")
# The button labels' symbols (⏹ 🔧 🗑 🧾 📄 📊 💾 🧩) come from the colour-emoji
# font; without it they show as boxes. Recommended, as fonts are in Debian:
# apt installs recommendations unless told not to, and the program works
# without them.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-dejavu-core, fonts-noto-color-emoji, ${_morvane_wayland_recommends}")

include(CPack)
