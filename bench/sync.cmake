# Handheld database engine: one synchronisation at full scale against the
# bare-insert floor.
add_executable(bench_sync ${CMAKE_CURRENT_LIST_DIR}/sync_bench.cpp)
target_link_libraries(bench_sync PRIVATE hs_sync hs_handheld_gen hs_allocator)
