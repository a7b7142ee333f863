# The one version number, project(VERSION), reaches the code through a generated
# header (every target sees it through kestrova_settings) and the about page.
set(KESTROVA_APP_ID example.kestrova.Kestrova)
set(KESTROVA_RELEASE_DATE 2026-12-12)
set(KESTROVA_RELEASE_TIME "Sat, 12 Dec 2026 12:00:00 +0000")

configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in
    ${PROJECT_BINARY_DIR}/generated/version/kestrova_version.h @ONLY)
target_include_directories(kestrova_settings INTERFACE ${PROJECT_BINARY_DIR}/generated/version)

foreach(page about.html about_en.html)
    configure_file(${PROJECT_SOURCE_DIR}/resources/${page}
        ${PROJECT_BINARY_DIR}/resources/${page} @ONLY)
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/resources/kestrova.qrc
    ${PROJECT_BINARY_DIR}/resources/kestrova.qrc COPYONLY)
set(KESTROVA_RESOURCES_QRC ${PROJECT_BINARY_DIR}/resources/kestrova.qrc)
