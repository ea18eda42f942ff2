#include "core/vad/murrel_session.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/digest.hpp"
#include "kelmo/aio/errors.hpp"
#include "kelmo/error.hpp"
#include "support/failure.hpp"

namespace kelmo::core::vad {

// Exposes the session's private state and context vectors, so tests can check what the next run
// will be fed without running it.
struct MurrelInferenceSessionTestAccess {
  static const std::vector<float>& state(const MurrelInferenceSession& s) { return s.state_; }
  static const std::vector<float>& context(const MurrelInferenceSession& s) { return s.context_; }
};

namespace {

using Access = MurrelInferenceSessionTestAccess;
using Outputs = std::vector<OnnxTensor>;

// The diagnostic's message when `action` raises one; "" when it raises nothing. A diagnostic must
// carry no cause and be non-fatal.
std::string diagnostic_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const MurrelDiagnostic& error) {
    EXPECT_FALSE(error.fatal());
    EXPECT_EQ(error.cause(), nullptr);
    return error.message();
  }
  // Any exception other than a diagnostic propagates, so a test expecting a diagnostic fails
  // loudly instead of seeing "".
  return "";
}

OnnxTensor floats(std::vector<std::int64_t> shape, std::vector<float> values) {
  return {.shape = std::move(shape), .values = std::move(values)};
}

OnnxTensor doubles(std::vector<std::int64_t> shape, std::vector<double> values) {
  return {.shape = std::move(shape), .values = std::move(values)};
}

// A state tensor of shape [2, 1, 128], which is 2 * 1 * 128 = 256 values all set to value.
OnnxTensor state_of(float value) { return floats({2, 1, 128}, std::vector<float>(256, value)); }

// A well-formed run result: a [1, 1] probability first, then the state, the order in which the
// session reads them.
Outputs good_outputs(float probability, float state) { return {floats({1, 1}, {probability}), state_of(state)}; }

// Answers each run with the next scripted outcome and records what it was given.
class ScriptedOnnxSession final : public OnnxSession {
 public:
  // Holds owning copies of each span, so a recorded run can still be checked after later runs.
  struct Run {
    std::vector<float> input;
    std::vector<float> state;
    std::int64_t sample_rate;
  };

  // The run log and released flag belong to the test, so they outlive this object, which the
  // session under test owns and destroys.
  ScriptedOnnxSession(std::vector<std::function<Outputs()>> script, std::vector<Run>& runs, bool& released)
      : script_(std::move(script)), runs_(runs), released_(released) {}
  // Tests read the flag to see when the session let go of its model session.
  ~ScriptedOnnxSession() override { released_ = true; }

  Outputs run(std::span<const float> input, std::span<const float> state, std::int64_t sample_rate) override {
    runs_.push_back({{input.begin(), input.end()}, {state.begin(), state.end()}, sample_rate});
    // The n-th run answers with script_[n - 1]. at() throws std::out_of_range once runs exceed the
    // script, so with an empty script any run would fail with a non-diagnostic error.
    return script_.at(runs_.size() - 1)();
  }

 private:
  std::vector<std::function<Outputs()>> script_;
  std::vector<Run>& runs_;
  bool& released_;
};

// 512 samples rising by 1/1024 from first: block(0) spans 0 to 511/1024 ≈ 0.499 and block(0.5)
// spans 0.5 to ≈ 0.999, so different blocks leave different tails.
std::vector<float> block(float first) {
  std::vector<float> samples(512);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = first + static_cast<float>(i) / 1024.0f;
  return samples;
}

// The last 64 samples, which the session keeps as context for the next block.
std::vector<float> tail_of(const std::vector<float>& samples) { return {samples.end() - 64, samples.end()}; }

TEST(MurrelInferenceSession, OutputsAndStateAcrossBlocks) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::string name;
    std::function<Outputs()> outputs;  // the second block's run
    std::optional<double> probability;  // absent: the inference message
    float state;                        // the state the second block leaves when it succeeds
  };
  // Cases with a probability must succeed with exactly that value, unclamped. Cases with nullopt
  // must raise the inference message and leave the first block's context and state in place.
  const std::vector<Case> cases = {
      {"float outputs", [] { return good_outputs(0.75f, 0.5f); }, 0.75, 0.5f},
      {"above one unchanged", [] { return good_outputs(1.5f, 0.5f); }, 1.5, 0.5f},
      {"below zero unchanged", [] { return good_outputs(-0.25f, 0.5f); }, -0.25, 0.5f},
      {"first element of any shape",
       [] { return Outputs{floats({2, 2}, {0.125f, 0.9f, 0.9f, 0.9f}), state_of(0.5f)}; }, 0.125, 0.5f},
      {"double outputs converted",
       [] { return Outputs{doubles({1}, {0.3}), doubles({2, 1, 128}, std::vector<double>(256, 0.5))}; }, 0.3,
       0.5f},
      {"one output", [] { return Outputs{floats({1, 1}, {0.5f})}; }, std::nullopt, 0},
      {"three outputs",
       [] { return Outputs{floats({1, 1}, {0.5f}), state_of(0.5f), floats({1}, {0.0f})}; }, std::nullopt, 0},
      {"state of shape [1, 1, 128]",
       [] { return Outputs{floats({1, 1}, {0.5f}), floats({1, 1, 128}, std::vector<float>(128, 0.5f))}; },
       std::nullopt, 0},
      {"state shape right, values missing",
       [] { return Outputs{floats({1, 1}, {0.5f}), floats({2, 1, 128}, std::vector<float>(255, 0.5f))}; },
       std::nullopt, 0},
      {"empty probability", [] { return Outputs{floats({0}, {}), state_of(0.5f)}; }, std::nullopt, 0},
      {"NaN probability", [nan] { return good_outputs(nan, 0.5f); }, std::nullopt, 0},
      {"infinite probability", [inf] { return good_outputs(-inf, 0.5f); }, std::nullopt, 0},
      {"run fails", []() -> Outputs { throw OnnxRuntimeError("ONNX Runtime failed: running the model"); },
       std::nullopt, 0},
      {"run fails with a foreign error", []() -> Outputs { throw std::runtime_error("x"); }, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ScriptedOnnxSession::Run> runs;
    bool released = false;
    // Run one succeeds with probability 0.1 and state 0.25, run two comes from the case, and run
    // three shows what the session feeds after run two.
    std::vector<std::function<Outputs()>> script = {[] { return good_outputs(0.1f, 0.25f); }, c.outputs,
                                                    [] { return good_outputs(0.2f, 0.0f); }};
    MurrelInferenceSession session(std::make_unique<ScriptedOnnxSession>(script, runs, released));
    const std::vector<float> first = block(0.0f);
    const std::vector<float> second = block(0.5f);
    // Compared against 0.1f, not 0.1, because the float output widens to the float's exact value.
    EXPECT_DOUBLE_EQ(session.infer(first), 0.1f);

    double probability = 0;
    const std::string failure = diagnostic_of([&] { probability = session.infer(second); });
    if (c.probability) {
      EXPECT_EQ(failure, "");
      EXPECT_DOUBLE_EQ(probability, *c.probability);
    } else {
      EXPECT_EQ(failure, INFERENCE_ERROR_MESSAGE);
    }
    // The next block sees the context and state of the last block that succeeded.
    const bool second_ok = c.probability.has_value();
    EXPECT_EQ(Access::context(session), tail_of(second_ok ? second : first));
    // On failure the state is still the 0.25 written by the first run.
    EXPECT_EQ(Access::state(session), std::vector<float>(256, second_ok ? c.state : 0.25f));
    session.infer(block(0.25f));
    ASSERT_EQ(runs.size(), 3u);
    // The third run's input starts with the 64-sample context, followed by the new block.
    EXPECT_EQ(std::vector<float>(runs[2].input.begin(), runs[2].input.begin() + 64),
              tail_of(second_ok ? second : first));
    EXPECT_EQ(runs[2].state, std::vector<float>(256, second_ok ? c.state : 0.25f));
  }
}

TEST(MurrelInferenceSession, FirstBlockRunsOverZerosWithTheBlockAfterTheContext) {
  std::vector<ScriptedOnnxSession::Run> runs;
  bool released = false;
  MurrelInferenceSession session(std::make_unique<ScriptedOnnxSession>(
      std::vector<std::function<Outputs()>>{[] { return good_outputs(0.5f, 1.0f); }}, runs, released));
  const std::vector<float> samples = block(0.0f);
  session.infer(samples);
  ASSERT_EQ(runs.size(), 1u);
  // The input is 64 context samples then the 512-sample block, 576 in all. Before any block, the
  // context is zeros.
  EXPECT_EQ(std::vector<float>(runs[0].input.begin(), runs[0].input.begin() + 64), std::vector<float>(64, 0.0f));
  EXPECT_EQ(std::vector<float>(runs[0].input.begin() + 64, runs[0].input.end()), samples);
  // The state also starts as 256 zeros.
  EXPECT_EQ(runs[0].state, std::vector<float>(256, 0.0f));
  EXPECT_EQ(runs[0].sample_rate, 16000);
}

TEST(MurrelInferenceSession, WrongBlockLengthsFailWithoutRunning) {
  // Lengths on both sides of 512, plus zero and twice the length. All must be rejected before the
  // model is called.
  for (const std::size_t length : {0u, 511u, 513u, 1024u}) {
    std::vector<ScriptedOnnxSession::Run> runs;
    bool released = false;
    MurrelInferenceSession session(std::make_unique<ScriptedOnnxSession>(
        std::vector<std::function<Outputs()>>{}, runs, released));
    EXPECT_EQ(diagnostic_of([&] { session.infer(std::vector<float>(length, 0.0f)); }), INFERENCE_ERROR_MESSAGE)
        << length;
    EXPECT_TRUE(runs.empty());
  }
}

TEST(MurrelInferenceSession, CloseReleasesTheModelSessionOnce) {
  std::vector<ScriptedOnnxSession::Run> runs;
  bool released = false;
  MurrelInferenceSession session(std::make_unique<ScriptedOnnxSession>(
      std::vector<std::function<Outputs()>>{[] { return good_outputs(0.5f, 1.0f); }}, runs, released));
  session.infer(block(0.0f));
  session.close();
  EXPECT_TRUE(released);
  // State and context stay as they were.
  EXPECT_EQ(Access::state(session), std::vector<float>(256, 1.0f));
  // After close, infer is an ordinary diagnostic, while a second close is a StateError and not a
  // diagnostic.
  EXPECT_EQ(diagnostic_of([&] { session.infer(block(0.0f)); }), INFERENCE_ERROR_MESSAGE);
  EXPECT_EQ(testing::failure_of([&] { session.close(); }), "StateError: Murrel inference session is already closed");
  // Only the run made before close reached the model.
  EXPECT_EQ(runs.size(), 1u);
}

// Release must also happen in the destructor, without any call to close.
TEST(MurrelInferenceSession, DestructionReleasesASessionNeverClosed) {
  std::vector<ScriptedOnnxSession::Run> runs;
  bool released = false;
  {
    MurrelInferenceSession session(std::make_unique<ScriptedOnnxSession>(
        std::vector<std::function<Outputs()>>{}, runs, released));
  }
  EXPECT_TRUE(released);
}

class TempFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name holds the process id and the test name, so parallel processes and
    // separate tests never share files.
    dir_ = std::filesystem::temp_directory_path() /
           ("kelmo-murrel-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  // Removes the directory and everything written into it after each test.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path write(const std::string& name, const std::string& content) {
    const auto path = dir_ / name;
    // The temporary stream flushes and closes at the end of this statement, so the file is
    // complete before its path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::filesystem::path dir_;
};

using MurrelModelAsset = TempFiles;

// Hex SHA-256 of the text's bytes, passed as the expected digest.
std::string digest_of(const std::string& text) { return platform::sha256_hex(std::as_bytes(std::span(text))); }

TEST_F(MurrelModelAsset, ProvenanceCheck) {
  const std::string content = "model bytes";
  const std::string digest = digest_of(content);
  const auto good = write("good.onnx", content);
  struct Case {
    std::string name;
    std::filesystem::path path;
    std::uintmax_t size;
    std::string digest;
    bool accepted;
  };
  // Each rejected case differs from the asset in one way only: it is missing, is a directory, is
  // one byte shorter or longer, or has the same 11-byte length with different content.
  const std::vector<Case> cases = {
      {"the asset", good, content.size(), digest, true},
      {"missing", dir_ / "missing.onnx", content.size(), digest, false},
      {"a directory", dir_, content.size(), digest, false},
      {"one byte short", write("short.onnx", content.substr(1)), content.size(), digest, false},
      {"one byte long", write("long.onnx", content + "!"), content.size(), digest, false},
      {"same size, other bytes", write("other.onnx", "model bytez"), content.size(), digest, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::byte> bytes;
    const std::string failure =
        diagnostic_of([&] { bytes = detail::read_validated_model(c.path, c.size, c.digest); });
    if (c.accepted) {
      EXPECT_EQ(failure, "");
      EXPECT_EQ(bytes, std::vector<std::byte>(std::as_bytes(std::span(content)).begin(),
                                              std::as_bytes(std::span(content)).end()));
    } else {
      EXPECT_EQ(failure, MODEL_ERROR_MESSAGE);
    }
  }
}

TEST_F(MurrelModelAsset, ShippedAssetValidatesWhereverItLies) {
  // KELMO_TEST_VAD_MODEL is a path supplied by the build; validation returns the same path it
  // checked.
  EXPECT_EQ(validate_murrel_model(std::filesystem::path(KELMO_TEST_VAD_MODEL)), KELMO_TEST_VAD_MODEL);
  // The copy beside the built library.
  EXPECT_EQ(validate_murrel_model(), default_model_path());
  EXPECT_EQ(default_model_path(), package_root() / "assets" / "murrel_vad_v6.onnx");
  // Any file whose content differs fails with the model message.
  EXPECT_EQ(diagnostic_of([&] { validate_murrel_model(write("m.onnx", "x")); }), MODEL_ERROR_MESSAGE);
}

TEST_F(MurrelModelAsset, SessionCreationReportsTheModelBeforeTheRuntime) {
  const auto no_runtime = dir_ / "libonnxruntime.so.1";
  const auto not_a_library = write("libfake.so", "not a library");
  const std::filesystem::path model(KELMO_TEST_VAD_MODEL);
  EXPECT_EQ(diagnostic_of([&] { MurrelInferenceSession(model, no_runtime); }), SESSION_ERROR_MESSAGE);
  EXPECT_EQ(diagnostic_of([&] { MurrelInferenceSession(model, not_a_library); }), SESSION_ERROR_MESSAGE);
  // A bad or missing model yields the model message even though the runtime is also unusable,
  // which shows the model is checked first.
  EXPECT_EQ(diagnostic_of([&] { MurrelInferenceSession(write("bad.onnx", "x"), no_runtime); }), MODEL_ERROR_MESSAGE);
  EXPECT_EQ(diagnostic_of([&] { MurrelInferenceSession(dir_ / "missing.onnx", no_runtime); }), MODEL_ERROR_MESSAGE);
  // A failed load is not remembered.
  EXPECT_EQ(diagnostic_of([&] { MurrelInferenceSession(model, no_runtime); }), SESSION_ERROR_MESSAGE);
}

// A do-nothing session, used only to check that create_session hands back the factory's own
// object.
class NullSession final : public InferenceSession {
 public:
  double infer(std::span<const float>) override { return 0.0; }
  void close() override {}
};

TEST(MurrelDiagnostic, CreateSessionPassesDiagnosticsAndMapsEveryOtherFailure) {
  const auto made = std::make_shared<NullSession>();
  // A working factory's session comes back as the same pointer.
  EXPECT_EQ(create_session([&] { return made; }), made);
  struct Case {
    std::string name;
    SessionFactory factory;
    std::string_view message;
  };
  // Diagnostics keep their own message. Every other failure, including std::bad_alloc, an empty
  // factory and a null result, becomes the session message, so text such as "secret detail" never
  // reaches the caller.
  const std::vector<Case> cases = {
      {"model diagnostic", []() -> std::shared_ptr<InferenceSession> { throw vad_error(MODEL_ERROR_MESSAGE); },
       MODEL_ERROR_MESSAGE},
      {"session diagnostic", []() -> std::shared_ptr<InferenceSession> { throw vad_error(SESSION_ERROR_MESSAGE); },
       SESSION_ERROR_MESSAGE},
      {"value error", []() -> std::shared_ptr<InferenceSession> { throw ValueError("secret detail"); },
       SESSION_ERROR_MESSAGE},
      {"out of memory", []() -> std::shared_ptr<InferenceSession> { throw std::bad_alloc(); },
       SESSION_ERROR_MESSAGE},
      {"empty factory", SessionFactory(), SESSION_ERROR_MESSAGE},
      {"no session", [] { return std::shared_ptr<InferenceSession>(); }, SESSION_ERROR_MESSAGE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(diagnostic_of([&] { create_session(c.factory); }), c.message) << c.name;
  }
  // Cancellation is the one exception create_session lets through unchanged.
  EXPECT_THROW(create_session([]() -> std::shared_ptr<InferenceSession> { throw aio::Cancelled(); }),
               aio::Cancelled);
}

TEST(MurrelDiagnostic, ReleaseErrorKeepsDiagnosticsAndReplacesAnythingElse) {
  const auto diagnostic = std::make_exception_ptr(vad_error(INFERENCE_ERROR_MESSAGE));
  // A diagnostic comes back as the identical exception_ptr.
  EXPECT_EQ(release_error(diagnostic), diagnostic);
  // Non-diagnostic failures, including a StateError and cancellation, are replaced by a new
  // pointer that rethrows as the release message.
  for (const auto& failure : {std::make_exception_ptr(StateError("Murrel inference session is already closed")),
                              std::make_exception_ptr(aio::Cancelled())}) {
    const std::exception_ptr released = release_error(failure);
    EXPECT_NE(released, failure);
    EXPECT_EQ(diagnostic_of([&] { std::rethrow_exception(released); }), RELEASE_ERROR_MESSAGE);
  }
  // A null exception_ptr is refused with a TypeError.
  EXPECT_EQ(testing::failure_of([] { release_error(nullptr); }), "TypeError: release_error requires a failure");
  const MurrelDiagnostic error = vad_error(AUDIO_ERROR_MESSAGE);
  // The public form of a diagnostic has only three keys: source "runtime", the message and fatal
  // false.
  EXPECT_EQ(error.to_public_dict(),
            (JsonObject{{"source", "runtime"}, {"message", AUDIO_ERROR_MESSAGE}, {"fatal", false}}));
}

}  // namespace
}  // namespace kelmo::core::vad
