# The embeddings builder's road over a large text against a local fake service: the file store's time
# beside the same requests without a store, and the bytes written beside the final size of the pair.
wyn_bench(vector_store_writes_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/vector_store_writes_bench.cpp DEPS wyn_ai)
