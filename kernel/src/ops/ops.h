// The compute kernels: stateless operators on flat single-precision arrays.
// Each operator tests every shape before it writes anything and fixes its order
// of operations, so results repeat bit for bit on the same path.
#pragma once

#include "ops/attention.h"
#include "ops/codebook.h"
#include "ops/hadamard.h"
#include "ops/linear.h"
#include "ops/moe.h"
#include "ops/norm.h"
#include "ops/recurrent.h"
