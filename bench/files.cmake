# Accounting exchange files: text import against grep, orders-file appends.
add_executable(bench_text_import ${CMAKE_CURRENT_LIST_DIR}/text_import_bench.cpp)
target_link_libraries(bench_text_import PRIVATE hs_files hs_handheld_gen hs_allocator)

add_executable(bench_orders_append ${CMAKE_CURRENT_LIST_DIR}/orders_append_bench.cpp)
target_link_libraries(bench_orders_append PRIVATE hs_files hs_allocator)
