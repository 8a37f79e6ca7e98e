wyn_fuzz_target(oauth2_form DEPS wyn_auth)
