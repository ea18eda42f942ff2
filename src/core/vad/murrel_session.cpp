/*
 * Loads the voice-activity model asset, checks its size and SHA-256 digest against the fixed
 * provenance, opens an ONNX session over the checked bytes and scores 512-sample blocks with it. A
 * constructor reads the asset through read_validated_model, which turns filesystem, stream and
 * mismatch failures into the model diagnostic; open_or_session_error then maps any runtime failure
 * to the session diagnostic. Each run feeds 64 context samples, the new block and the recurrent
 * state to the session, and keeps the returned state and the block's tail only once every output
 * check passes. create_session and release_error keep an existing MurrelDiagnostic and replace
 * other failures with a fixed message.
 */
#include "core/vad/murrel_session.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <system_error>
#include <type_traits>
#include <variant>

#include "core/platform/digest.hpp"
#include "kelmo/error.hpp"

namespace kelmo::core::vad {

namespace {

// The second output must have this shape, 2 × 1 × 128 = 256 values, which matches
// ONNX_STATE_VALUES; run_checked checks both the shape and the count.
constexpr std::array<std::int64_t, 3> STATE_SHAPE = {2, 1, 128};

// The model file failed a check; never leaves this module (the model message replaces it).
class AssetMismatch : public ValueError {
 public:
  using ValueError::ValueError;
};

// The size is compared before any byte is read, so a file of the wrong length is rejected without
// reading it.
std::vector<std::byte> read_checked(const std::filesystem::path& path, std::uintmax_t size,
                                    std::string_view sha256) {
  const std::uintmax_t actual = std::filesystem::file_size(path);  // throws for a directory or a missing file
  if (actual != size) throw AssetMismatch("Murrel model asset size does not match provenance");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw AssetMismatch("Murrel model asset could not be opened");
  std::vector<std::byte> bytes(size);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!in || static_cast<std::uintmax_t>(in.gcount()) != size) {
    throw AssetMismatch("Murrel model asset could not be read");
  }
  // The comparison is plain string equality, so `sha256` must match sha256_hex's output character
  // for character.
  if (platform::sha256_hex(bytes) != sha256) {
    throw AssetMismatch("Murrel model asset digest does not match provenance");
  }
  return bytes;
}

std::filesystem::path model_path_or_default(std::optional<std::filesystem::path> model_path) {
  return model_path ? std::move(*model_path) : default_model_path();
}

std::vector<std::byte> read_shipped_model(const std::filesystem::path& path) {
  return detail::read_validated_model(path, MURREL_MODEL_SIZE, MURREL_MODEL_SHA256);
}

// The library path is produced inside the try, so a failure to find it, such as package_root's
// StateError, also becomes the session diagnostic.
std::unique_ptr<OnnxSession> open_or_session_error(std::span<const std::byte> model,
                                                   const std::function<std::filesystem::path()>& library) {
  try {
    return open_onnx_session(model, library());
  } catch (const std::exception&) {
    throw vad_error(SESSION_ERROR_MESSAGE);
  }
}

}  // namespace

// `false` marks the diagnostic as not fatal. MurrelDiagnostic's constructor is private and
// befriends KelmoSdkError, so from_safe_message is the only way to build one.
MurrelDiagnostic vad_error(std::string_view message) {
  return KelmoSdkError::from_safe_message<MurrelDiagnostic>(std::string(message), false);
}

// Rethrowing is how the pointer's type is tested; a diagnostic is returned as the same pointer, so
// its identity is kept.
std::exception_ptr release_error(std::exception_ptr error) {
  if (!error) throw TypeError("release_error requires a failure");
  try {
    std::rethrow_exception(error);
  } catch (const MurrelDiagnostic&) {
    return error;
  } catch (...) {
    return std::make_exception_ptr(vad_error(RELEASE_ERROR_MESSAGE));
  }
}

std::filesystem::path default_model_path() { return package_root() / "assets" / "murrel_vad_v6.onnx"; }

std::filesystem::path validate_murrel_model(std::optional<std::filesystem::path> model_path) {
  std::filesystem::path path = model_path_or_default(std::move(model_path));
  read_shipped_model(path);
  return path;
}

// All three caught types fall through to one throw, so callers see only the model message; any
// other exception propagates unchanged.
std::vector<std::byte> detail::read_validated_model(const std::filesystem::path& path, std::uintmax_t size,
                                                    std::string_view sha256) {
  try {
    return read_checked(path, size, sha256);
  } catch (const std::filesystem::filesystem_error&) {
  } catch (const std::ios_base::failure&) {
  } catch (const AssetMismatch&) {
  }
  throw vad_error(MODEL_ERROR_MESSAGE);
}

// The session is opened from the bytes that were checked, so the model that runs is the one that
// passed the provenance check even if the file changes in between.
MurrelInferenceSession::MurrelInferenceSession(std::optional<std::filesystem::path> model_path) {
  const std::vector<std::byte> model = read_shipped_model(model_path_or_default(std::move(model_path)));
  session_ = open_or_session_error(model, [] { return default_runtime_library(); });
}

MurrelInferenceSession::MurrelInferenceSession(const std::filesystem::path& model_path,
                                               const std::filesystem::path& runtime_library) {
  const std::vector<std::byte> model = read_shipped_model(model_path);
  session_ = open_or_session_error(model, [&] { return runtime_library; });
}

MurrelInferenceSession::MurrelInferenceSession(std::unique_ptr<OnnxSession> session) : session_(std::move(session)) {
  if (!session_) throw TypeError("MurrelInferenceSession requires a model session");
}

double MurrelInferenceSession::infer(std::span<const float> samples) {
  // A closed session reports the inference message rather than a StateError, so callers always get
  // the fixed text.
  if (!session_) throw vad_error(INFERENCE_ERROR_MESSAGE);
  try {
    return run_checked(samples);
  } catch (const std::exception&) {
    throw vad_error(INFERENCE_ERROR_MESSAGE);
  }
}

double MurrelInferenceSession::run_checked(std::span<const float> samples) {
  if (samples.size() != MURREL_FRAME_SAMPLES) throw ValueError("Murrel inference requires exactly 512 samples");
  // The 576-value input is laid out as 64 context samples from the previous block, followed by the
  // 512 new samples.
  std::copy(context_.begin(), context_.end(), model_input_.begin());
  std::copy(samples.begin(), samples.end(), model_input_.begin() + MURREL_CONTEXT_SAMPLES);
  // state_ is passed read-only, so it stays unchanged if the run or any later check throws.
  std::vector<OnnxTensor> outputs = session_->run(model_input_, state_, MURREL_SAMPLE_RATE);
  if (outputs.size() != 2) throw StateError("Murrel model returned an unexpected output count");

  const double probability = std::visit(
      [](const auto& values) -> double {
        if (values.empty()) throw StateError("Murrel model returned an empty probability");
        return static_cast<double>(values.front());
      },
      outputs[0].values);
  // A float state is moved out as is; a double state is narrowed to floats element by element.
  std::vector<float> next_state = std::visit(
      [](auto& values) {
        if constexpr (std::is_same_v<std::decay_t<decltype(values)>, std::vector<float>>) {
          return std::move(values);
        } else {
          return std::vector<float>(values.begin(), values.end());
        }
      },
      outputs[1].values);
  if (!std::ranges::equal(outputs[1].shape, STATE_SHAPE) || next_state.size() != ONNX_STATE_VALUES) {
    throw StateError("Murrel model returned an unexpected state shape");
  }
  if (!std::isfinite(probability)) throw StateError("Murrel model returned a non-finite probability");

  // This is the commit point, after every check. The context becomes the block's last 64 samples,
  // samples[448..511].
  state_ = std::move(next_state);
  std::copy(samples.end() - MURREL_CONTEXT_SAMPLES, samples.end(), context_.begin());
  return probability;
}

void MurrelInferenceSession::close() {
  if (!session_) throw StateError("Murrel inference session is already closed");
  session_.reset();
}

// A null result is thrown inside the try, so it also becomes the session message. An empty
// std::function throws bad_function_call, which maps the same way.
std::shared_ptr<InferenceSession> create_session(const SessionFactory& factory) {
  try {
    std::shared_ptr<InferenceSession> session = factory();
    if (!session) throw StateError("the session factory returned no session");
    return session;
  } catch (const MurrelDiagnostic&) {
    throw;
  } catch (const std::exception&) {
    throw vad_error(SESSION_ERROR_MESSAGE);
  }
}

SessionFactory default_session_factory() {
  return [] { return std::make_shared<MurrelInferenceSession>(); };
}

}  // namespace kelmo::core::vad
