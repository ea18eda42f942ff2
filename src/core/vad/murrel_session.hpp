#pragma once
// The voice-activity model: its shipped asset and provenance check, the inference session that
// scores 512-sample blocks, and the fixed diagnostics every voice-activity failure leaves with.
//
// Everything here is synchronous and blocking: the stage calls it on worker threads only.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/vad/onnx_runtime.hpp"
#include "kelmo/contracts/errors.hpp"

namespace kelmo::core::vad {

// Provenance of the one model asset the library accepts: its exact size, then its digest.
inline constexpr std::uintmax_t MURREL_MODEL_SIZE = 2327524;
inline constexpr std::string_view MURREL_MODEL_SHA256 =
    "1a153a22f4509e292a94e67d6f9b85e8deb25b4988682b7e174c65279d8788e3";

inline constexpr int MURREL_SAMPLE_RATE = 16000;
inline constexpr std::size_t MURREL_FRAME_SAMPLES = 512;  // 32 ms at 16 kHz
inline constexpr std::size_t MURREL_CONTEXT_SAMPLES = 64;
static_assert(MURREL_CONTEXT_SAMPLES + MURREL_FRAME_SAMPLES == ONNX_INPUT_VALUES);

// The five public messages of voice-activity failures.
inline constexpr std::string_view MODEL_ERROR_MESSAGE = "VAD model resource is unavailable or invalid";
inline constexpr std::string_view SESSION_ERROR_MESSAGE = "VAD inference session initialization failed";
inline constexpr std::string_view AUDIO_ERROR_MESSAGE = "VAD input audio conversion failed";
inline constexpr std::string_view INFERENCE_ERROR_MESSAGE = "VAD inference failed or returned invalid results";
inline constexpr std::string_view RELEASE_ERROR_MESSAGE = "VAD resource release failed";

// A voice-activity failure with one of the five messages, never fatal and never with a cause. The
// module's boundaries pass it through unchanged instead of mapping it again. Made by `vad_error` only.
class MurrelDiagnostic : public KelmoSdkError {
 private:
  friend class KelmoSdkError;
  MurrelDiagnostic(std::string message, bool fatal) : KelmoSdkError(std::move(message), fatal) {}
};

// The diagnostic for `message`; the caller raises it, in place of any underlying failure.
MurrelDiagnostic vad_error(std::string_view message);

// A diagnostic comes back as the same pointer; any other failure, a cancellation included, becomes a
// new "VAD resource release failed" diagnostic. TypeError for a null pointer.
std::exception_ptr release_error(std::exception_ptr error);

// "assets/murrel_vad_v6.onnx" under the package root; the file is not looked at.
std::filesystem::path default_model_path();

// Checks the asset at `model_path` (the default asset when absent) against the provenance and
// returns the path. The model message on any failure to read it or any mismatch.
std::filesystem::path validate_murrel_model(std::optional<std::filesystem::path> model_path = std::nullopt);

namespace detail {
// Reads the asset and checks it against the given provenance, the size before reading anything;
// returns the checked bytes. The model message on any failure.
std::vector<std::byte> read_validated_model(const std::filesystem::path& path, std::uintmax_t size,
                                            std::string_view sha256);
}  // namespace detail

// What the stage requires of a session. Calls are blocking and made on worker threads, one at a
// time; `close` is called once, never while `infer` runs.
class InferenceSession {
 public:
  virtual ~InferenceSession() = default;
  // The speech probability of 512 samples at 16 kHz.
  virtual double infer(std::span<const float> samples) = 0;
  virtual void close() = 0;
};

using SessionFactory = std::function<std::shared_ptr<InferenceSession>()>;

struct MurrelInferenceSessionTestAccess;

// One model session with its recurrent state and the previous block's last samples; both start at
// zero, so a fresh session scores its first block with 64 zero samples in front.
class MurrelInferenceSession final : public InferenceSession {
 public:
  // Validates the asset (the model message), then opens the model with the runtime beside the
  // library (the session message).
  explicit MurrelInferenceSession(std::optional<std::filesystem::path> model_path = std::nullopt);
  // With the runtime library at `runtime_library`.
  MurrelInferenceSession(const std::filesystem::path& model_path, const std::filesystem::path& runtime_library);
  // Over an open model session.
  explicit MurrelInferenceSession(std::unique_ptr<OnnxSession> session);

  // The inference message for a closed session, a block of another length, a failed run or invalid
  // outputs; state and context then stay as they were. The probability is returned as the model gave
  // it, not clamped.
  double infer(std::span<const float> samples) override;
  // Releases the model session. StateError "Murrel inference session is already closed" the second time.
  void close() override;

 private:
  friend struct MurrelInferenceSessionTestAccess;

  double run_checked(std::span<const float> samples);

  std::unique_ptr<OnnxSession> session_;  // null once closed; released with the object otherwise
  std::vector<float> state_ = std::vector<float>(ONNX_STATE_VALUES, 0.0f);
  std::vector<float> context_ = std::vector<float>(MURREL_CONTEXT_SAMPLES, 0.0f);
  std::vector<float> model_input_ = std::vector<float>(ONNX_INPUT_VALUES, 0.0f);
};

// Calls `factory`; a diagnostic passes unchanged, any other ordinary failure (an empty factory
// included) becomes the session message. Cancellation passes.
std::shared_ptr<InferenceSession> create_session(const SessionFactory& factory);

// The stage's default factory: a MurrelInferenceSession on the default asset.
SessionFactory default_session_factory();

}  // namespace kelmo::core::vad
