#pragma once

// What the entry tests share: temporary directories, file helpers and scoped
// environment variables.

#include "scoped_env.h"
#include "temp_dir.h"
