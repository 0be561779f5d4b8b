#include "core/async/executor.h"
