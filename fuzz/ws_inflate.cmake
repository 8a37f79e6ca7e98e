wyn_fuzz_target(ws_inflate DEPS wyn_websocket)
