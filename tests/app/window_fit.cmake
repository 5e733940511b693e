# The window's first size on given screens: one program, run once per screen
# by the offscreen platform (its screen size and window frame from a
# configuration file) and, for the 2x case, Qt's scale factor.
if(NOT (WIN32 AND app_window_fit_test IN_LIST corvane_windows_skipped))
  add_executable(app_window_fit_test ${CMAKE_CURRENT_SOURCE_DIR}/window_fit.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/app_test_support.h)
  corvane_warnings(app_window_fit_test)
  target_include_directories(app_window_fit_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(app_window_fit_test PRIVATE corvane_app corvane_test_support Qt6::Test)
  foreach(screen 1366x768:1 1920x1080:1 1920x1080:2)
    string(REPLACE ":" ";" parts ${screen})
    list(GET parts 0 size)
    list(GET parts 1 scale)
    string(REPLACE "x" ";" extent ${size})
    list(GET extent 0 width)
    list(GET extent 1 height)
    set(name app_window_fit_${size}_${scale}x)
    set(config ${CMAKE_CURRENT_BINARY_DIR}/window_fit/${size}.json)
    file(WRITE ${config} "{\"windowFrameMargins\": true, \"screens\": [{\"name\": \"fit\", "
      "\"x\": 0, \"y\": 0, \"width\": ${width}, \"height\": ${height}, "
      "\"logicalDpi\": 96, \"logicalBaseDpi\": 96, \"dpr\": 1}]}\n")
    set(scratch ${CMAKE_CURRENT_BINARY_DIR}/scratch/${name})
    file(MAKE_DIRECTORY ${scratch}/appdata ${scratch}/home ${scratch}/runtime)
    if(WIN32)
      # The Linux path of the file serves on Wine's drive of the root; a drive
      # letter's colon would end the platform's argument.
      add_test(NAME ${name}
        COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} cmd /c
                "${corvane_wine_qt_variables}set QT_SCALE_FACTOR=${scale}&& set QT_QPA_PLATFORM=offscreen:configfile=${config}&& $<TARGET_FILE_NAME:app_window_fit_test>"
        WORKING_DIRECTORY $<TARGET_FILE_DIR:app_window_fit_test>)
    else()
      add_test(NAME ${name} COMMAND app_window_fit_test)
    endif()
    if(WIN32 AND app_window_fit_test IN_LIST corvane_wine_failing AND NOT name STREQUAL
       app_window_fit_1920x1080_1x)
      set_tests_properties(${name} PROPERTIES DISABLED TRUE)
    endif()
    set_tests_properties(${name} PROPERTIES
      TIMEOUT 120
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen:configfile=${config};QT_SCALE_FACTOR=${scale};APPDATA=${scratch}/appdata;HOME=${scratch}/home;XDG_RUNTIME_DIR=${scratch}/runtime")
  endforeach()
endif()
