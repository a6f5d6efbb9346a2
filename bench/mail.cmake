# Mail reception: receiving retrieved messages over a loopback POP3
# connection and copying them into the packet.
kelpie_add_bench(mail_bench
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/mail_bench.cc
  LIBS mail test_support)
