wyn_fuzz_target(hpack_decoder DEPS wyn_http2)
