# 1 MB GETs through the HTTP client beside curl against the same loopback server, over http and https.
wyn_bench(http_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/http_bench.cpp DEPS wyn_webapi)
