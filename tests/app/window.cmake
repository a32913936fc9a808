add_executable(privilege_probe ${CMAKE_CURRENT_SOURCE_DIR}/privilege_probe.cpp)
target_link_libraries(privilege_probe PRIVATE loadmend_app)

loadmend_test(test_window GUI SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_window.cpp
  LIBS loadmend_app LABELS "gui")
add_dependencies(test_window privilege_probe loadmend)
