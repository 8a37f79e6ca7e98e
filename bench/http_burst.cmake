# A burst of connections, one GET each with Connection: close, on the IO engine next to thread per connection.
wyn_bench(http_burst_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/http_burst_bench.cpp DEPS wyn_transport)
