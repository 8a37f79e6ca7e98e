# TLS throughput and handshakes over loopback: the OpenSSL IO handlers next to a plain OpenSSL loop on
# the same run-time loaded library (nothing links libssl).
wyn_bench(tls_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tls_bench.cpp DEPS wyn_transport)
