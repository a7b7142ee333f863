# cmake --build build --target package: build/kestrova_<version>_amd64.deb, its
# run-time dependencies computed from the binaries by dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrova)
set(CPACK_PACKAGE_VENDOR "Kestrova Team")
set(CPACK_PACKAGE_CONTACT "Kestrova Team <team@kestrova.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keep, harvest and verify lists of open HTTP proxies")
set(CPACK_PACKAGE_DESCRIPTION
    "Kestrova keeps a proxy list, harvests proxy addresses from web pages with a\n"
    "regular expression, and verifies the list by fetching a probe page through\n"
    "every proxy, many probes at once, then purges the dead ones.\n"
    ".\n"
    "The package holds the desktop program (kestrova) and the command-line front\n"
    "end (kestrova-cli), which runs the same engine without windows.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://kestrova.example/")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR})
# Folders in the package belong to root and are 0755, as Debian's are.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A Chinese desktop sees the windows in Chinese: without a CJK font every
# character is a box.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-wqy-microhei | fonts-noto-cjk")
# Qt's own translations: the dialogs' buttons and the edit boxes' menus in
# Chinese. The program runs without them.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-translations-l10n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)

execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE deb_architecture
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT deb_architecture)
    set(deb_architecture amd64)
endif()
set(KESTROVA_DEB_FILE ${PROJECT_BINARY_DIR}/kestrova_${PROJECT_VERSION}_${deb_architecture}.deb)
