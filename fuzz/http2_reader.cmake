wyn_fuzz_target(http2_reader DEPS wyn_http2)
