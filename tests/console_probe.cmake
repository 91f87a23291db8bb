# The test-only program that console_tests runs inside tmux to drive a real terminal.
add_executable(console_probe ${CMAKE_CURRENT_LIST_DIR}/console_probe.cpp)
target_link_libraries(console_probe PRIVATE vpc)
add_dependencies(console_tests console_probe)
target_compile_definitions(console_tests PRIVATE CONSOLE_PROBE="$<TARGET_FILE:console_probe>")
