# The file vector store at corpus size (20,000 chunks of 1536 values): loading, one query, reading vector
# text, and the raw cosine scan beside a plain sum over the same array.
wyn_bench(vector_store_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/vector_store_bench.cpp DEPS wyn_ai)
