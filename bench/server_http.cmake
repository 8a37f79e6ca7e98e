# Requests/s of the server's document root over h2c and HTTP/2 with TLS (h2load) and over HTTP/1 with Connection: close (wrk), next to h2o and nghttpd serving the same file.
wyn_bench(server_http_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/server_http_bench.cpp DEPS wyn_server)
