# Scoring 100 000 header lines against a score file of 50 rules.
kelpie_add_bench(score_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/score_bench.cc
  LIBS score test_support)
