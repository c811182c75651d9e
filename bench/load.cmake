# Many handhelds at once against the server executable on loopback.
add_executable(bench_load ${CMAKE_CURRENT_LIST_DIR}/load_bench.cpp)
target_link_libraries(bench_load PRIVATE hs_test_support hs_files)
add_dependencies(bench_load handheld-server)
