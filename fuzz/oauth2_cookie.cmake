wyn_fuzz_target(oauth2_cookie DEPS wyn_auth)
