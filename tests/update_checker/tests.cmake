# The loopback HTTPS server of the client tests speaks TLS itself.
target_link_libraries(test_update_checker PRIVATE OpenSSL::SSL)
