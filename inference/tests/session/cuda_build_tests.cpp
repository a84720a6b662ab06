// Session builds in CUDA mode against the replacement CUDA runtime and cuBLAS.
// Built as its own binary: the replacements must be first on the loader's path
// from process start (the test registration sets LD_LIBRARY_PATH).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "cuda_rt/fake_cuda_env.h"
#include "ops/cpu.h"
#include "session/session.h"
#include "session/tiny_bundles.h"

namespace vemo {
namespace {

using test::TinyBundle;

// Byte counts of the host-to-device copies in the replacement's call log.
std::vector<std::uint64_t> h2d_bytes(const std::vector<std::string>& log) {
  std::vector<std::uint64_t> out;
  for (const auto& line : log) {
    if (line.rfind("cudaMemcpy H2D #", 0) != 0) continue;
    out.push_back(std::stoull(line.substr(line.rfind(' ') + 1)));
  }
  return out;
}

std::vector<std::uint64_t> times4(std::vector<std::uint64_t> lengths) {
  for (auto& n : lengths) n *= 4;
  return lengths;
}

Result<Session> build_cuda(const std::filesystem::path& dir, std::string id,
                           bool profiling = false) {
  SessionBuilder b;
  b.model_id = std::move(id);
  b.path = dir;
  b.compute = compute::ComputeMode::Cuda;
  b.profiling = profiling;
  return std::move(b).build();
}

// Four layers of every mixer kind, matrices of distinct lengths where the
// weight tree leaves the length free, so the copy log shows the order.
TinyBundle upload_order_bundle() {
  TinyBundle b;
  b.model = test::base_model(4);
  b.model["layer_types"] = {"full_attention", "sliding_attention", "linear_attention", "conv"};
  b.model["num_experts"] = 2;
  b.t("token_embd.weight", 40).t("output.weight", 41).t("output_norm.weight", 8);
  b.t("mm_projector.weight", 3).t("action_head.weight", 5);
  b.t("model.embed_tokens_per_layer.weight", 12)
      .t("model.per_layer_model_projection.weight", 32)
      .t("model.per_layer_projection_norm.weight", 1);
  for (int i = 0; i < 4; ++i) {
    const std::string p = "blk." + std::to_string(i) + ".";
    b.t(p + "attn_norm.weight", 8).t(p + "ffn_norm.weight", 8);
    b.t(p + "ple_gate.weight", 8).t(p + "ple_proj.weight", 8).t(p + "ple_post_norm.weight", 8);
  }
  b.t("blk.0.attn_q.weight", 16).t("blk.0.attn_k.weight", 17).t("blk.0.attn_v.weight", 18)
      .t("blk.0.attn_output.weight", 19);
  b.t("blk.0.ffn_gate.weight", 20).t("blk.0.ffn_up.weight", 21).t("blk.0.ffn_down.weight", 22);
  // Layer 1 reuses layer 0's key projection.
  b.t("blk.1.attn_q.weight", 24).t("blk.1.attn_v.weight", 25).t("blk.1.attn_output.weight", 26);
  b.t("blk.1.ffn_gate.weight", 27).t("blk.1.ffn_up.weight", 28).t("blk.1.ffn_down.weight", 29);
  b.t("blk.2.linear_attn.in_proj_qkvz.weight", 32)
      .t("blk.2.linear_attn.in_proj_ba.weight", 16)
      .t("blk.2.linear_attn.conv1d.weight", 12)
      .t("blk.2.linear_attn.out_proj.weight", 8)
      .t("blk.2.linear_attn.A_log", 1)
      .t("blk.2.linear_attn.dt_bias", 1);
  b.t("blk.2.ffn_gate.weight", 33).t("blk.2.ffn_up.weight", 34).t("blk.2.ffn_down.weight", 35);
  b.t("blk.3.conv_in.weight", 192).t("blk.3.conv_out.weight", 64).t("blk.3.conv_kernel.weight", 24);
  b.t("blk.3.ffn_gate_inp.weight", 16);
  b.t("blk.3.ffn_gate.0.weight", 36).t("blk.3.ffn_up.0.weight", 37).t("blk.3.ffn_down.0.weight", 38);
  b.t("blk.3.ffn_gate.1.weight", 39).t("blk.3.ffn_up.1.weight", 42).t("blk.3.ffn_down.1.weight", 43);
  return b;
}

class CudaBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::fakes_on_loader_path()) GTEST_SKIP() << "replacement CUDA libraries not on the loader path";
    ASSERT_TRUE(fake_.ok()) << fake_.error();
  }
  test::FakeCuda fake_;
};

TEST_F(CudaBuild, EveryMatrixIsCopiedOnceInOrder) {
  const test::LoadRecordGuard guard;
  testing::TempDir dir = upload_order_bundle().write();
  fake_.reset();
  {
    auto s = build_cuda(dir.path(), "lfm/lfm2-1.2b", true);
    ASSERT_TRUE(s.has_value()) << s.error().fmt();
    EXPECT_TRUE(s->use_cuda);
    ASSERT_NE(s->cuda, nullptr);
    EXPECT_EQ(s->compute_label.rfind("cuda ", 0), 0u) << s->compute_label;
    EXPECT_GT(s->profile->load.cuda_upload_ms, 0.0);
    EXPECT_EQ(s->profile->load.cuda_upload_ms, profile::LOAD.cuda_upload_ms);
    const std::vector<std::uint64_t> expected = times4({
        40, 41, 3, 5, 12, 32,                    // embedding, head, projector, action, PLE
        16, 17, 18, 19, 8, 8, 20, 21, 22,        // layer 0
        24, 25, 26, 8, 8, 27, 28, 29,            // layer 1: key shared, not copied again
        32, 16, 8, 8, 8, 33, 34, 35,             // layer 2
        192, 64, 8, 8, 16, 36, 37, 38, 39, 42, 43,  // layer 3
    });
    EXPECT_EQ(h2d_bytes(fake_.log()), expected);
    EXPECT_EQ(fake_.live_buffers(), static_cast<int>(expected.size()));
  }
  // Releasing the session frees every device copy and the handle.
  EXPECT_EQ(fake_.live_buffers(), 0);
  EXPECT_EQ(fake_.live_handles(), 0);
}

TEST_F(CudaBuild, TiedHeadAndSharedKeysAreCopiedOnce) {
  const test::LoadRecordGuard guard;
  testing::TempDir dir = test::neutral_attention().write();
  fake_.reset();
  auto s = build_cuda(dir.path(), "qwen/qwen3-0.6b");
  ASSERT_TRUE(s.has_value()) << s.error().fmt();
  EXPECT_EQ(s->weights.lm_head.data, s->weights.embedding.data);
  EXPECT_EQ(h2d_bytes(fake_.log()),
            times4({32, 128, 32, 32, 128, 128, 128, 128, 128, 128, 128, 128, 128}));
}

TEST_F(CudaBuild, FailedUploadFailsTheBuildAndLeavesNothing) {
  const test::LoadRecordGuard guard;
  struct Case {
    const char* fail;
    std::string message;
    std::size_t copies;  // host-to-device copies made before the failure
  };
  const Case cases[] = {
      {"cudaMalloc:1:2", "cudaMalloc: fake cuda error 2", 0},
      // The compute-mode probe makes no handle: the first one is the build's
      // own context, which fails before any matrix is passed.
      {"cublasCreate_v2:1:1", "cublasCreate_v2 status=1", 0},
      {"cudaMemcpy:3:1", "cudaMemcpy H2D: fake cuda error 1", 2},
  };
  testing::TempDir dir = upload_order_bundle().write();
  for (const auto& c : cases) {
    test::ScopedEnv env("FAKE_CUDA_FAIL", c.fail);
    fake_.reset();
    profile::LOAD.cuda_upload_ms = 0.0;
    auto s = build_cuda(dir.path(), "lfm/lfm2-1.2b");
    ASSERT_FALSE(s.has_value()) << c.fail;
    EXPECT_EQ(s.error().kind, ErrorKind::Unsupported) << c.fail;
    EXPECT_EQ(s.error().message, c.message) << c.fail;
    EXPECT_EQ(h2d_bytes(fake_.log()).size(), c.copies) << c.fail;
    // Nothing is passed after the failure: only releases follow the failing call.
    const auto log = fake_.log();
    std::size_t failed = 0;
    while (failed < log.size() && log[failed].find(" => ") == std::string::npos) ++failed;
    ASSERT_LT(failed, log.size()) << c.fail;
    for (std::size_t i = failed + 1; i < log.size(); ++i) {
      EXPECT_TRUE(log[i].starts_with("cudaFree #") || log[i].starts_with("cublasDestroy_v2"))
          << c.fail << ": " << log[i];
    }
    EXPECT_EQ(fake_.live_buffers(), 0) << c.fail;
    EXPECT_EQ(fake_.live_handles(), 0) << c.fail;
    EXPECT_EQ(profile::LOAD.cuda_upload_ms, 0.0) << c.fail;
  }
}

TEST_F(CudaBuild, WithoutADeviceAutoUsesTheProcessorAndCudaFails) {
  const test::LoadRecordGuard guard;
  testing::TempDir dir = test::neutral_attention().write();
  test::ScopedEnv env("FAKE_CUDA_DEVICES", "0");
  fake_.reset();
  SessionBuilder b;
  b.model_id = "lfm/lfm2-1.2b";
  b.path = dir.path();
  auto s = std::move(b).build();  // Auto
  ASSERT_TRUE(s.has_value()) << s.error().fmt();
  EXPECT_FALSE(s->use_cuda);
  EXPECT_EQ(s->cuda, nullptr);
  EXPECT_EQ(s->compute_label, "cpu simd=" + compute::cpu_simd_label());

  auto required = build_cuda(dir.path(), "lfm/lfm2-1.2b");
  ASSERT_FALSE(required.has_value());
  EXPECT_EQ(required.error().fmt(),
            "unsupported: compute=cuda requested but CUDA/cuBLAS is unavailable: unsupported: "
            "cudaGetDeviceCount status=0 count=0");
  EXPECT_TRUE(h2d_bytes(fake_.log()).empty());

  // The compute mode is resolved before the bundle is read and before the
  // thread's load record is touched.
  profile::LOAD_ON = false;
  profile::LOAD = LoadProfile{};
  profile::LOAD.bundle_ms = 7.0;
  auto nowhere = build_cuda("/nonexistent/vemo-bundle", "lfm/lfm2-1.2b", true);
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_EQ(nowhere.error().fmt(), required.error().fmt());
  EXPECT_FALSE(profile::LOAD_ON);
  EXPECT_EQ(profile::LOAD.bundle_ms, 7.0);
}

// The Gemma-4 tiny bundle with small values, so that no activation saturates.
TinyBundle small_gemma4() {
  TinyBundle b = test::gemma4();
  for (auto& [name, values] : b.tensors) {
    for (float& v : values) v = std::fmod(v * 0.37f, 1.0f) - 0.5f;
  }
  return b;
}

std::size_t sgemm_calls(const std::vector<std::string>& log) {
  std::size_t n = 0;
  for (const auto& line : log) n += line.starts_with("cublasSgemm_v2 ") ? 1 : 0;
  return n;
}

// The replacement Sgemm sums in order, like the processor's scalar linear
// layer, so a forward step on the device must give the processor's bits.
TEST_F(CudaBuild, ForwardStepMatchesTheScalarProcessorPath) {
  const test::LoadRecordGuard guard;
  testing::TempDir dir = small_gemma4().write();
  fake_.reset();
  auto gpu = build_cuda(dir.path(), "gemma/gemma-4-e2b-it");
  ASSERT_TRUE(gpu.has_value()) << gpu.error().fmt();
  SessionBuilder b;
  b.path = dir.path();
  b.compute = compute::ComputeMode::Cpu;
  auto cpu = std::move(b).build();
  ASSERT_TRUE(cpu.has_value()) << cpu.error().fmt();
  ASSERT_FALSE(cpu->use_cuda);

  cpu::force_scalar(true);
  auto run = [](Session& s, std::vector<std::uint32_t> tokens) {
    DecodeState st = s.fresh_decode_state();
    std::vector<std::vector<float>> out;
    for (auto t : tokens) {
      auto logits = s.forward_step_with(st, t);
      EXPECT_TRUE(logits.has_value()) << logits.error().fmt();
      out.push_back(logits.value_or(std::vector<float>{}));
    }
    return out;
  };
  const std::vector<std::uint32_t> tokens = {1, 3, 2, 9, 0};
  const std::size_t before = sgemm_calls(fake_.log());
  const auto on_gpu = run(*gpu, tokens);
  const std::size_t plain_calls = sgemm_calls(fake_.log()) - before;
  const auto on_cpu = run(*cpu, tokens);
  EXPECT_GT(plain_calls, 0u);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    ASSERT_EQ(on_gpu[i].size(), on_cpu[i].size());
    for (std::size_t j = 0; j < on_cpu[i].size(); ++j) {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(on_gpu[i][j]), std::bit_cast<std::uint32_t>(on_cpu[i][j]))
          << "step " << i << " logit " << j;
    }
  }

  // A matrix still under its rotation runs on the processor in both modes.
  for (Session* s : {&*gpu, &*cpu}) {
    std::get<LayerOp::Attention>(s->weights.layers[0].op).q_proj.rotation = 11;
  }
  const std::size_t mark = sgemm_calls(fake_.log());
  const auto rotated_gpu = run(*gpu, tokens);
  EXPECT_EQ(sgemm_calls(fake_.log()) - mark, plain_calls - tokens.size())
      << "one product fewer per step reaches the device";
  const auto rotated_cpu = run(*cpu, tokens);
  cpu::force_scalar(false);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    EXPECT_EQ(rotated_gpu[i], rotated_cpu[i]) << "step " << i;
    // At position 0 attention returns the one value row whatever the query.
    if (i > 0) {
      EXPECT_NE(rotated_gpu[i], on_gpu[i]) << "the rotation shows, step " << i;
    }
  }
}

}  // namespace
}  // namespace vemo
