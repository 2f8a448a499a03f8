# The battery fleet (battery_fleet.h): weeks of outages through the
# recorder's own cycle, for the pages' and metrics' tests, and the command
# battery-fleet that records it into a database for the browser check and
# the batteries benchmark.  Included from the top, so that a build without
# the tests (the benchmarks') has it too.
add_library(battery_fleet_fixture STATIC ${CMAKE_CURRENT_LIST_DIR}/battery_fleet.cpp)
target_include_directories(battery_fleet_fixture PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(battery_fleet_fixture PUBLIC ohmsentry_recorder_core ohmsentry_status)
add_executable(battery-fleet ${CMAKE_CURRENT_LIST_DIR}/battery_fleet_main.cpp)
target_link_libraries(battery-fleet PRIVATE battery_fleet_fixture)
