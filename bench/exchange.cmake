add_executable(bench_exchange ${CMAKE_CURRENT_LIST_DIR}/exchange_bench.cpp)
target_link_libraries(bench_exchange PRIVATE hs_test_support)
add_dependencies(bench_exchange handheld-server)
