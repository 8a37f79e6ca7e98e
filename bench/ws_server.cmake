# Echoed messages per second of the WebSocket server next to the node ws echo server, same run, same CPU.
find_package(ZLIB REQUIRED)
wyn_bench(ws_server_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ws_server_bench.cpp DEPS wyn_server ZLIB::ZLIB)
if(TARGET ws_server_bench)
  target_compile_definitions(ws_server_bench PRIVATE WYN_PEERS_DIR="${PROJECT_SOURCE_DIR}/tests/peers")
endif()
