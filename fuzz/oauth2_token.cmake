wyn_fuzz_target(oauth2_token DEPS wyn_auth)
