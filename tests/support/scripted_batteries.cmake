# The scripted batteries (scripted_batteries.h): weeks of outages through
# the recorder's own cycle, for the battery pages' tests, and the command
# scripted-batteries that records them into a database for the browser
# check and the batteries benchmark.  Included from the top, so that a
# build without the tests (the benchmarks') has it too.
add_library(scripted_batteries_fixture STATIC ${CMAKE_CURRENT_LIST_DIR}/scripted_batteries.cpp)
target_include_directories(scripted_batteries_fixture PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(scripted_batteries_fixture PUBLIC ohmsentry_recorder_core ohmsentry_status)
add_executable(scripted-batteries ${CMAKE_CURRENT_LIST_DIR}/scripted_batteries_main.cpp)
target_link_libraries(scripted-batteries PRIVATE scripted_batteries_fixture)
