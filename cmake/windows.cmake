# The Windows build: the same libraries with machine/windows and
# serial/windows in place of the POSIX drivers, the portable unit tests and
# the Windows end-to-end tests run under Wine, and a zip made by CPack.

# Built on POSIX systems only; each has its counterpart in windows/.
set(ZK_POSIX_ONLY
    "console|files|record_file|report|shell_pty|signals|standard_io|connection_driver|descriptor_driver|uart_driver")

# Windows 10 APIs, without the macros of <windows.h> that clash with std::min.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
# The saved console and line state the headers call termios.
include_directories(BEFORE ${CMAKE_SOURCE_DIR}/machine/windows/include)

function(zk_windows_targets)
  target_link_libraries(zk_machine PUBLIC advapi32)
  target_link_libraries(zk_serial PUBLIC ws2_32)

  # GoogleTest from Debian's sources, built with the same compiler.
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

  # Unit tests that need nothing of a POSIX system, then the Windows ones.
  set(portable
      machine/cp437_test.cc machine/keys_test.cc machine/machine_test.cc
      machine/presenter_test.cc machine/screen_test.cc machine/tick_clock_test.cc
      serial/serial_port_test.cc serial/telnet_filter_test.cc
      doorkit/chat_test.cc doorkit/door_start_test.cc doorkit/input_line_test.cc
      doorkit/keys_test.cc doorkit/local_writer_test.cc doorkit/monitor_test.cc
      doorkit/output_test.cc doorkit/return_test.cc doorkit/status_test.cc
      doorkit/text_test.cc)
  # Every folder's windows/ tests (each BBS's among them) but the programs' own.
  file(GLOB windows_tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/*/windows/*_test.cc)
  list(FILTER windows_tests EXCLUDE REGEX "/tests/windows/")
  list(TRANSFORM portable PREPEND ${CMAKE_SOURCE_DIR}/)
  foreach(file IN LISTS portable windows_tests)
    if(EXISTS ${file})
      list(APPEND unit_tests ${file})
    endif()
  endforeach()
  add_executable(unit_tests ${unit_tests})
  target_link_libraries(unit_tests PRIVATE zk_alert gtest gtest_main)
  target_compile_definitions(unit_tests PRIVATE
    ZK_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZK_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # Each GoogleTest program writes its cases to Testing/gtest/TEST.xml, from
  # which scripts/ctest-results.py counts every case, as the Linux tests are
  # counted (discovering them would need Wine at build time).
  set(gtest_xml --gtest_output=xml:Testing/gtest/)
  add_test(NAME windows_unit_tests
           COMMAND unit_tests --gtest_filter=-WindowsConsole.* ${gtest_xml}windows_unit_tests.xml)
  # The console tests need a console, which Wine gives only to a program
  # started in a terminal: script(1) runs them on a pseudo-terminal of its own.
  find_program(ZK_SCRIPT script)
  if(ZK_WINE AND ZK_SCRIPT)
    add_test(NAME windows_console_tests
             COMMAND ${ZK_SCRIPT} -qec "'${ZK_WINE}' '$<TARGET_FILE:unit_tests>' --gtest_filter=WindowsConsole.* ${gtest_xml}windows_console_tests.xml"
                     /dev/null)
    set_tests_properties(windows_console_tests PROPERTIES TIMEOUT 300)
  endif()

  # The programs run as a BBS on Windows runs them.
  file(GLOB e2e CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/windows/*.cc)
  # The drop files and templates the tests copy, beside the test programs.
  file(COPY ${CMAKE_SOURCE_DIR}/tests/data/dropfiles DESTINATION ${CMAKE_BINARY_DIR}/testdata)
  file(COPY ${CMAKE_SOURCE_DIR}/examples/ZARNIKT.ANS ${CMAKE_SOURCE_DIR}/examples/ZARNIKT.ASC
       DESTINATION ${CMAKE_BINARY_DIR}/testdata/examples)
  if(e2e)
    add_executable(e2e_tests ${e2e})
    target_link_libraries(e2e_tests PRIVATE zk_alert gtest gtest_main)
    target_compile_definitions(e2e_tests PRIVATE
      ZK_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZK_BINARY_DIR="${CMAKE_BINARY_DIR}")
    add_dependencies(e2e_tests ZK120LI ZK120LO zk-render zk-alerts)
    add_test(NAME windows_e2e_tests COMMAND e2e_tests ${gtest_xml}windows_e2e_tests.xml)
    set_tests_properties(windows_e2e_tests PROPERTIES TIMEOUT 600)
  endif()
  set_tests_properties(windows_unit_tests PROPERTIES TIMEOUT 600)
  # The system DLLs the programs need, as docs/windows.md lists them.
  add_test(NAME windows_imports
           COMMAND sh ${CMAKE_SOURCE_DIR}/tests/windows/imports_test.sh ${CMAKE_OBJDUMP}
                   ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR}/docs/windows.md)

  # The zip: the programs, the man pages as text, the sample templates, the guides.
  set(programs ZK120LI ZK120LO zk-render)
  # zk-alerts.exe: added here once its target exists.
  if(TARGET zk-alerts)
    list(APPEND programs zk-alerts)
  endif()
  install(TARGETS ${programs} RUNTIME DESTINATION .)
  file(GLOB man_pages CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/man/*.1)
  foreach(page IN LISTS man_pages)
    get_filename_component(name ${page} NAME_WE)
    set(text ${CMAKE_BINARY_DIR}/man/${name}.txt)
    add_custom_command(OUTPUT ${text}
      COMMAND sh ${CMAKE_SOURCE_DIR}/scripts/man-to-text.sh ${page} ${text}
      DEPENDS ${page} ${CMAKE_SOURCE_DIR}/scripts/man-to-text.sh VERBATIM)
    list(APPEND man_texts ${text})
  endforeach()
  add_custom_target(man_texts ALL DEPENDS ${man_texts})
  install(FILES ${man_texts} DESTINATION man)
  install(FILES ${CMAKE_SOURCE_DIR}/examples/ZARNIKT.ANS ${CMAKE_SOURCE_DIR}/examples/ZARNIKT.ASC
          DESTINATION examples OPTIONAL)
  # The README and the guides as in the source (README.md beside docs/), so
  # that their links work in the unpacked zip.
  install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION . OPTIONAL)
  # The licence, which a binary's redistribution must carry.
  install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION .)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION docs
          FILES_MATCHING PATTERN "*.md" PATTERN "*.svg" PATTERN man EXCLUDE)

  # The zip made and unpacked, file by file, its guides' links followed.
  add_test(NAME windows_zip COMMAND sh ${CMAKE_SOURCE_DIR}/tests/zip_test.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(windows_zip PROPERTIES TIMEOUT 300)

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_NAME zarnik)
  set(CPACK_PACKAGE_FILE_NAME zarnik-${PROJECT_VERSION}-windows-x64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_STRIP_FILES ON)
  include(CPack)
endfunction()
