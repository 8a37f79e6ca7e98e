wyn_fuzz_target(jwt_validate DEPS wyn_auth)
