# Echo and accepts through the completion-port engine beside a bare epoll loop (the ceiling) and the
# thread-per-connection TCP server, all driven by the same loopback clients.
wyn_bench(io_engine_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/io_engine_bench.cpp DEPS wyn_transport)
