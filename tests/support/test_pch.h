// The headers nearly every test parses: compiled once into a precompiled header that the test
// executables reuse (see vz_add_test). Only what changes rarely belongs here.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/async/event_loop.h"
#include "core/async/manual_executor.h"
#include "core/async/sleep.h"
#include "core/async/task_handle.h"
#include "core/client_error.h"
#include "core/environment.h"
#include "core/json.h"
