# Article fetching over one NNTP connection from a local INN (started by the
# benchmark through tests/blackbox/realservers.py).
kelpie_add_bench(nntp_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/nntp_bench.cc
  LIBS nntp run base)
target_compile_definitions(nntp_bench PRIVATE
  KELPIE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
