wyn_fuzz_target(wynVectorText DEPS wyn_webapi)
