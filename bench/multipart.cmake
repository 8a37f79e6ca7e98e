# Decoding MB/s of a 256 MiB multipart upload beside a plain stream copy of the same file, one CPU for both.
wyn_bench(multipart_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/multipart_bench.cpp DEPS wyn_server)
