# The frame codec: masking and UTF-8 validation beside memcpy of the same buffer, frames per second.
wyn_bench(ws_frames_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ws_frames_bench.cpp DEPS wyn_websocket)
