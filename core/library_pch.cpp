// The translation unit that compiles core/library_pch.h into the libraries' precompiled header.
#include "core/library_pch.h"
