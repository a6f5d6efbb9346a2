kelpie_add_bench(packet_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/packet_bench.cc
  LIBS packet test_support)
