# Where a Linux desktop expects things: the programs, the menu entry, the icon
# in the hicolor theme, AppStream metadata, man pages and bash completion.
include(GNUInstallDirs)

set(packaging_dir ${PROJECT_SOURCE_DIR}/packaging)
set(desktop_out ${PROJECT_BINARY_DIR}/desktop)

install(TARGETS kestrova kestrova-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The icon files come from the same shapes the windows paint.
add_executable(kestrova-icons src/shell/icon_export_main.cpp src/shell/app_icon.cpp)
target_include_directories(kestrova-icons PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(kestrova-icons PRIVATE kestrova_settings Qt6::Gui)
add_custom_command(OUTPUT ${desktop_out}/icons.stamp
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${desktop_out}/icons
    COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen
        $<TARGET_FILE:kestrova-icons> ${desktop_out}/icons ${KESTROVA_APP_ID}
    COMMAND ${CMAKE_COMMAND} -E touch ${desktop_out}/icons.stamp
    DEPENDS kestrova-icons
    COMMENT "Writing the icon into the hicolor theme")

# The screenshot named in the AppStream metadata, taken by scripts/screenshot.
set(screenshot ${packaging_dir}/screenshots/main-window.png)
file(READ ${screenshot} png_header LIMIT 24 HEX)
string(SUBSTRING "${png_header}" 32 8 width_hex)
string(SUBSTRING "${png_header}" 40 8 height_hex)
math(EXPR KESTROVA_SCREENSHOT_WIDTH "0x${width_hex}")
math(EXPR KESTROVA_SCREENSHOT_HEIGHT "0x${height_hex}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${screenshot})

configure_file(${packaging_dir}/${KESTROVA_APP_ID}.metainfo.xml.in
    ${desktop_out}/${KESTROVA_APP_ID}.metainfo.xml @ONLY)
configure_file(${packaging_dir}/changelog.in ${desktop_out}/changelog @ONLY)

# Man pages and the changelog are installed compressed, as Debian wants them.
set(compressed)
foreach(page kestrova kestrova-cli)
    configure_file(${packaging_dir}/man/${page}.1.in ${desktop_out}/man/${page}.1 @ONLY)
    list(APPEND compressed ${desktop_out}/man/${page}.1)
endforeach()
list(APPEND compressed ${desktop_out}/changelog)
set(compressed_out)
foreach(file ${compressed})
    add_custom_command(OUTPUT ${file}.gz
        COMMAND gzip -9nf -k ${file}
        DEPENDS ${file}
        COMMENT "Compressing ${file}")
    list(APPEND compressed_out ${file}.gz)
endforeach()

add_custom_target(kestrova_desktop_files ALL
    DEPENDS ${desktop_out}/icons.stamp ${compressed_out})

install(FILES ${packaging_dir}/${KESTROVA_APP_ID}.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(DIRECTORY ${desktop_out}/icons/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
install(FILES ${desktop_out}/${KESTROVA_APP_ID}.metainfo.xml
    DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${desktop_out}/man/kestrova.1.gz ${desktop_out}/man/kestrova-cli.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${packaging_dir}/completion/kestrova-cli.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kestrova-cli)
# Debian's place, named after the package rather than the project.
install(FILES ${packaging_dir}/copyright ${desktop_out}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kestrova)
# The systemd user unit that keeps a pool fresh (kestrova-cli pool check --loop),
# an example to copy into ~/.config/systemd/user/.
configure_file(${packaging_dir}/systemd/kestrova-pool.service.in
    ${desktop_out}/kestrova-pool.service @ONLY)
install(FILES ${desktop_out}/kestrova-pool.service
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kestrova/examples)
