# The UI language choice on its own, so that it builds and tests without the rest of the model.
add_library(vz_app_language app_language.cpp)
target_include_directories(vz_app_language PUBLIC ${PROJECT_SOURCE_DIR})
