# Reading and writing a REST-size JSON document; nlohmann-json reads the same text as a reference.
wyn_bench(json_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/json_bench.cpp DEPS wyn_foundation)
find_package(nlohmann_json 3 REQUIRED)
target_link_libraries(json_bench PRIVATE nlohmann_json::nlohmann_json)
target_compile_definitions(json_bench PRIVATE WYN_BENCH_NLOHMANN=1)
