kelpie_add_bench(base_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/base_bench.cc LIBS base test_support)
