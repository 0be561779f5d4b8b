// The headers that most of the libraries' sources parse: compiled once into a precompiled
// header that the libraries built with the same flags reuse (see core/CMakeLists.txt). Only
// what changes rarely belongs here.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async/task.h"
#include "core/client_error.h"
#include "core/json.h"
