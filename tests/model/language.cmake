vz_add_test(app_language_test SOURCES app_language_test.cpp LIBS vz_app_language LABELS model)
