# Bulk TLS throughput through the SChannel IO handler beside the OpenSSL client handler, against the same
# OpenSSL server handler in the same run.
wyn_bench(schannel_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/schannel_bench.cpp DEPS wyn_transport)
