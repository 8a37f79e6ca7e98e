# Memory per idle connection of the TCP server's thread-per-connection scheduler, next to bare threads
# blocked in a read.
wyn_bench(tcp_server_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tcp_server_bench.cpp DEPS wyn_platform_net)
