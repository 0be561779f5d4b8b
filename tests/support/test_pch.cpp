// Compiles the tests' precompiled header once (see tests/support/test_pch.h).
