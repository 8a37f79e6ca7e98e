# TLS servers on loopback: the completion-port engine's TLS server IO handler beside the
# thread-per-connection TLS server and openssl s_server, driven by the same clients (openssl s_time for
# full handshakes).
wyn_bench(tls_server_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tls_server_bench.cpp DEPS wyn_transport)
