#pragma once
// Platform piece (Linux, glibc): ONNX Runtime's C API opened with dlopen, never linked, and the
// library's package root found from its own loaded file.
//
// The runtime is reached only when a voice-activity session is created, so the library loads and
// its stages can be built where ONNX Runtime is missing. The errors thrown here carry this module's
// own fixed texts; ONNX Runtime's status texts never leave it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "kelmo/error.hpp"

namespace kelmo::core::vad {

// A failure of ONNX Runtime: loading it, creating a session, a run or reading an output.
class OnnxRuntimeError : public Error {
 public:
  using Error::Error;
};

// The voice-activity model's inputs: "input" [1, 576] float, "state" [2, 1, 128] float and "sr", a
// rank-0 int64.
inline constexpr std::size_t ONNX_INPUT_VALUES = 576;
inline constexpr std::size_t ONNX_STATE_VALUES = 256;

// One output of a run, row-major.
struct OnnxTensor {
  std::vector<std::int64_t> shape;
  std::variant<std::vector<float>, std::vector<double>> values;
};

// One open model session (the seam that tests replace). Not safe for concurrent use.
class OnnxSession {
 public:
  virtual ~OnnxSession() = default;
  // Runs the model once and returns every output it declares, in declared order. `input` holds
  // ONNX_INPUT_VALUES values and `state` ONNX_STATE_VALUES.
  virtual std::vector<OnnxTensor> run(std::span<const float> input, std::span<const float> state,
                                      std::int64_t sample_rate) = 0;
};

// The directory "kelmo_client_sdk" beside the loaded library file, symbolic links resolved. It holds
// "assets/" and "onnxruntime/". StateError when the library's own file cannot be found.
std::filesystem::path package_root();

// The private runtime copy: "onnxruntime/libonnxruntime.so.1" under the package root.
std::filesystem::path default_runtime_library();

// Opens a model session over the model's bytes with the runtime at `library`: one intra-op and one
// inter-op thread, CPU provider. The runtime is loaded at the first call for that library and kept
// for the life of the process with one environment; a failed load is not remembered, so a later
// call tries again. Thread-safe. OnnxRuntimeError on any failure.
std::unique_ptr<OnnxSession> open_onnx_session(std::span<const std::byte> model,
                                               const std::filesystem::path& library);

}  // namespace kelmo::core::vad
