# permessage-deflate: the per-message recipe beside one persistent zlib stream per direction.
find_package(ZLIB REQUIRED)
wyn_bench(ws_deflate_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ws_deflate_bench.cpp DEPS wyn_websocket ZLIB::ZLIB)
