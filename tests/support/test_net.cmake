# The tests' loopback address allocator (test_net.h) and its command for
# shell tests, built with or without the test suite: the benchmarks and the
# CI scripts that start servers take their addresses from it too.
add_library(ohmsentry_test_net STATIC ${CMAKE_CURRENT_LIST_DIR}/test_net.cpp)
target_include_directories(ohmsentry_test_net PUBLIC ${CMAKE_CURRENT_LIST_DIR})
# The status client's monotonic clock times the waits for a taken address.
target_link_libraries(ohmsentry_test_net PRIVATE ohmsentry_status)

add_executable(test-net ${CMAKE_CURRENT_LIST_DIR}/test_net_main.cpp)
target_link_libraries(test-net PRIVATE ohmsentry_test_net)
set_target_properties(test-net PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
