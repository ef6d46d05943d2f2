#pragma once

// The random-weight model generator lives with the denoise tools; tests reach
// it through this header.
#include "vorn/denoise_tools/test_model.h"
