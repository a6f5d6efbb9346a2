# Reading, writing and looking up a newsrc of 100 000 groups.
kelpie_add_bench(newsrc_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/newsrc_bench.cc
  LIBS news base)
