# Keep-alive requests/s of the HTTP server (thread per connection and on the IO engine) next to h2o (both from scripts/packages, bench only), via wrk.
wyn_bench(http_server_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/http_server_bench.cpp DEPS wyn_transport)
