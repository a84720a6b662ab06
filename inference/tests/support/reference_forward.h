// An independent one-token forward step for the equivalence tests: written
// from the formulas with plain loops, sharing nothing with the engine but the
// kernel operators (every matrix product through the scalar ops::linear). It
// reads a Session only for its configuration, weights and family flags.
#pragma once

#include <cstdint>
#include <vector>

#include "error/error.h"
#include "session/session.h"

namespace vemo::test {

// An empty state for the session's layers, built without the engine: empty
// caches for every layer, a zeroed convolution history for short-convolution
// and Gated DeltaNet layers, a zeroed recurrent state for Gated DeltaNet layers.
DecodeState ref_fresh_state(const Session& session);

// Runs `token` through every layer on `state` and returns the next-token
// logits. The state advances as the engine's does (cache rows, producers,
// convolution and recurrent states, position). Shapes the reference cannot
// handle are refused with an error; the state may then be partly advanced.
Result<std::vector<float>> ref_forward_step(const Session& session, DecodeState& state,
                                            std::uint32_t token);

}  // namespace vemo::test
