kelpie_add_bench(reply_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/reply_bench.cc
  LIBS reply test_support)
