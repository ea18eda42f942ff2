/*
 * Loads ONNX Runtime with dlopen at run time, keeps one API table and environment per library path
 * for the life of the process, and wraps a model session around them. runtime_for caches loaded
 * runtimes under a mutex. RuntimeSession builds options with single-thread pools, creates the
 * session from the model bytes and reads the output names. It then creates three input tensors
 * that view its own input_, state_ and sample_rate_ members. Each run refills those members, calls
 * the runtime and copies every output into an OnnxTensor of floats or doubles. package_root finds
 * the library's own file with dladdr and derives the bundled assets' directory from it.
 */
#include "core/vad/onnx_runtime.hpp"

#include <dlfcn.h>
#include <onnxruntime_c_api.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

namespace kelmo::core::vad {

namespace {

// One loaded runtime: the API table and its environment, both kept for the life of the process
// (ONNX Runtime registers process-wide state that must outlive them).
struct LoadedRuntime {
  const OrtApi* api;
  OrtEnv* env;
};

// Releases `status` and throws without its text.
void check(const OrtApi& api, OrtStatus* status, const char* what) {
  if (status == nullptr) return;
  api.ReleaseStatus(status);
  throw OnnxRuntimeError(std::string("ONNX Runtime failed: ") + what);
}

LoadedRuntime load_runtime(const std::filesystem::path& library) {
  // RTLD_NOW resolves every symbol at load time, so a broken library fails here rather than at a
  // later call. RTLD_LOCAL keeps its symbols out of the global namespace.
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) throw OnnxRuntimeError("ONNX Runtime library could not be loaded");
  // Any failure after a successful dlopen closes the handle before rethrowing; on success the
  // handle is never closed, so the runtime stays loaded.
  try {
    using GetApiBase = const OrtApiBase* (*)();
    auto get_api_base = reinterpret_cast<GetApiBase>(dlsym(handle, "OrtGetApiBase"));
    if (get_api_base == nullptr) throw OnnxRuntimeError("ONNX Runtime library has no API entry");
    const OrtApiBase* base = get_api_base();
    // An older runtime than the headers answers null.
    const OrtApi* api = base == nullptr ? nullptr : base->GetApi(ORT_API_VERSION);
    if (api == nullptr) throw OnnxRuntimeError("ONNX Runtime library does not offer the required API version");
    OrtEnv* env = nullptr;
    // Only fatal records: the runtime's own messages would otherwise reach the host's stderr.
    check(*api, api->CreateEnv(ORT_LOGGING_LEVEL_FATAL, "kelmo_client_sdk", &env), "creating the environment");
    return {api, env};
  } catch (...) {
    dlclose(handle);
    throw;
  }
}

// The lock covers both the lookup and the whole load, so two threads asking for the same new
// library load it once. std::map nodes never move, so returned references stay valid as other
// libraries are added.
const LoadedRuntime& runtime_for(const std::filesystem::path& library) {
  static std::mutex mutex;
  static std::map<std::filesystem::path, LoadedRuntime> loaded;
  const std::lock_guard lock(mutex);
  if (auto it = loaded.find(library); it != loaded.end()) return it->second;
  // If load_runtime throws, nothing is inserted, so the next call tries the load again.
  return loaded.emplace(library, load_runtime(library)).first->second;
}

// The deleter calls the API table's release function for T through a member pointer. Null is
// skipped, so an empty OrtPtr is destroyed without any API call.
template <class T, void (*OrtApi::*Release)(T*)>
struct Releaser {
  const OrtApi* api;
  void operator()(T* p) const noexcept {
    if (p != nullptr) (api->*Release)(p);
  }
};

template <class T, void (*OrtApi::*Release)(T*)>
using OrtPtr = std::unique_ptr<T, Releaser<T, Release>>;

using SessionPtr = OrtPtr<OrtSession, &OrtApi::ReleaseSession>;
using SessionOptionsPtr = OrtPtr<OrtSessionOptions, &OrtApi::ReleaseSessionOptions>;
using MemoryInfoPtr = OrtPtr<OrtMemoryInfo, &OrtApi::ReleaseMemoryInfo>;
using ValuePtr = OrtPtr<OrtValue, &OrtApi::ReleaseValue>;
using ShapeInfoPtr = OrtPtr<OrtTensorTypeAndShapeInfo, &OrtApi::ReleaseTensorTypeAndShapeInfo>;

// The order must match inputs_ in run: tensor 0 is "input", 1 is "state" and 2 is "sr".
constexpr std::array<const char*, 3> INPUT_NAMES = {"input", "state", "sr"};
constexpr std::array<std::int64_t, 2> INPUT_SHAPE = {1, 576};
constexpr std::array<std::int64_t, 3> STATE_SHAPE = {2, 1, 128};

class RuntimeSession final : public OnnxSession {
 public:
  // The deleters take &api_, which is declared first and so is initialised before session_ and
  // memory_.
  RuntimeSession(const LoadedRuntime& runtime, std::span<const std::byte> model)
      : api_(*runtime.api), session_(nullptr, {&api_}), memory_(nullptr, {&api_}) {
    OrtSessionOptions* raw_options = nullptr;
    check(api_, api_.CreateSessionOptions(&raw_options), "creating session options");
    // The options are owned straight after creation, so they are released on every later throw,
    // including a failed session creation.
    const SessionOptionsPtr options(raw_options, {&api_});
    // The default pools start a spinning thread per core for a 576-sample model; one of each is
    // enough and avoids stalls. Results do not change.
    check(api_, api_.SetIntraOpNumThreads(options.get(), 1), "setting intra-op threads");
    check(api_, api_.SetInterOpNumThreads(options.get(), 1), "setting inter-op threads");
    OrtSession* raw_session = nullptr;
    check(api_, api_.CreateSessionFromArray(runtime.env, model.data(), model.size(), options.get(), &raw_session),
          "creating the session");
    session_.reset(raw_session);
    read_output_names();

    OrtMemoryInfo* raw_memory = nullptr;
    // Tensors over caller memory need a CPU memory info. memory_ is declared before inputs_, so it
    // is destroyed after the tensors that use it.
    check(api_, api_.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &raw_memory), "creating memory info");
    memory_.reset(raw_memory);
    inputs_[0] = tensor_over(input_.data(), input_.size() * sizeof(float), INPUT_SHAPE,
                             ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
    inputs_[1] = tensor_over(state_.data(), state_.size() * sizeof(float), STATE_SHAPE,
                             ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
    // The empty shape makes "sr" a scalar. The tensor views sample_rate_, so setting that member
    // in run changes what the model reads.
    inputs_[2] = tensor_over(&sample_rate_, sizeof sample_rate_, {}, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
  }

  std::vector<OnnxTensor> run(std::span<const float> input, std::span<const float> state,
                              std::int64_t sample_rate) override {
    if (input.size() != input_.size() || state.size() != state_.size()) {
      throw OnnxRuntimeError("ONNX Runtime input has the wrong size");
    }
    std::copy(input.begin(), input.end(), input_.begin());
    std::copy(state.begin(), state.end(), state_.begin());
    sample_rate_ = sample_rate;

    // The tensors were created once over input_ and state_, so the copies above are what the model
    // sees; no tensor is rebuilt per run.
    std::array<const OrtValue*, 3> inputs = {inputs_[0].get(), inputs_[1].get(), inputs_[2].get()};
    std::vector<OrtValue*> raw_outputs(output_names_.size(), nullptr);
    OrtStatus* status = api_.Run(session_.get(), nullptr, INPUT_NAMES.data(), inputs.data(), inputs.size(),
                                 output_name_pointers_.data(), output_name_pointers_.size(), raw_outputs.data());
    // Own every output before anything can throw.
    std::vector<ValuePtr> outputs;
    outputs.reserve(raw_outputs.size());
    for (OrtValue* value : raw_outputs) outputs.emplace_back(value, Releaser<OrtValue, &OrtApi::ReleaseValue>{&api_});
    // The status is checked only after ownership is taken, so any outputs filled before a failure
    // are still released.
    check(api_, status, "running the model");

    std::vector<OnnxTensor> result;
    result.reserve(outputs.size());
    for (const ValuePtr& value : outputs) result.push_back(read_tensor(value.get()));
    return result;
  }

 private:
  void read_output_names() {
    std::size_t count = 0;
    check(api_, api_.SessionGetOutputCount(session_.get(), &count), "counting outputs");
    OrtAllocator* allocator = nullptr;
    check(api_, api_.GetAllocatorWithDefaultOptions(&allocator), "getting the default allocator");
    output_names_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      char* name = nullptr;
      check(api_, api_.SessionGetOutputName(session_.get(), i, allocator, &name), "reading an output name");
      std::string copy;
      // Copying can throw bad_alloc. The name is freed before rethrowing, and the free's own
      // status is discarded so the original exception propagates.
      try {
        copy = name;
      } catch (...) {
        if (OrtStatus* status = api_.AllocatorFree(allocator, name)) api_.ReleaseStatus(status);
        throw;
      }
      check(api_, api_.AllocatorFree(allocator, name), "freeing an output name");
      output_names_.push_back(std::move(copy));
    }
    // Pointers are taken only after output_names_ has stopped growing, because growth could move
    // the strings and invalidate earlier c_str pointers.
    for (const std::string& name : output_names_) output_name_pointers_.push_back(name.c_str());
  }

  // The tensor does not own `data`; the buffer must outlive the returned value, which holds for
  // the member buffers passed in the constructor.
  ValuePtr tensor_over(void* data, std::size_t bytes, std::span<const std::int64_t> shape,
                       ONNXTensorElementDataType type) {
    OrtValue* value = nullptr;
    check(api_,
          api_.CreateTensorWithDataAsOrtValue(memory_.get(), data, bytes, shape.data(), shape.size(), type, &value),
          "creating an input tensor");
    return ValuePtr(value, {&api_});
  }

  OnnxTensor read_tensor(OrtValue* value) const {
    if (value == nullptr) throw OnnxRuntimeError("ONNX Runtime returned no output value");
    OrtTensorTypeAndShapeInfo* raw_info = nullptr;
    check(api_, api_.GetTensorTypeAndShape(value, &raw_info), "reading an output shape");
    const ShapeInfoPtr info(raw_info, {&api_});
    ONNXTensorElementDataType type{};
    check(api_, api_.GetTensorElementType(info.get(), &type), "reading an output type");
    std::size_t rank = 0;
    check(api_, api_.GetDimensionsCount(info.get(), &rank), "reading an output rank");
    OnnxTensor tensor;
    tensor.shape.resize(rank);
    check(api_, api_.GetDimensions(info.get(), tensor.shape.data(), rank), "reading output dimensions");
    std::size_t count = 0;
    check(api_, api_.GetTensorShapeElementCount(info.get(), &count), "counting output elements");
    void* data = nullptr;
    // Data is fetched only for a non-empty tensor. With count 0, data stays null and the vector
    // built from first to first + 0 is empty.
    if (count > 0) check(api_, api_.GetTensorMutableData(value, &data), "reading output data");
    if (type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
      const auto* first = static_cast<const float*>(data);
      tensor.values = std::vector<float>(first, first + count);
    } else if (type == ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE) {
      const auto* first = static_cast<const double*>(data);
      tensor.values = std::vector<double>(first, first + count);
    } else {
      throw OnnxRuntimeError("ONNX Runtime output has an unsupported element type");
    }
    return tensor;
  }

  // This refers to the table held in runtime_for's map, which lives for the whole process.
  const OrtApi& api_;
  SessionPtr session_;
  MemoryInfoPtr memory_;
  std::vector<std::string> output_names_;
  std::vector<const char*> output_name_pointers_;
  // The tensors in `inputs_` view these buffers; the session owns both.
  std::array<float, ONNX_INPUT_VALUES> input_{};
  std::array<float, ONNX_STATE_VALUES> state_{};
  std::int64_t sample_rate_ = 0;
  std::array<ValuePtr, 3> inputs_ = {ValuePtr(nullptr, {&api_}), ValuePtr(nullptr, {&api_}),
                                     ValuePtr(nullptr, {&api_})};
};

// Any function of this library: its address names the library's file.
void library_anchor() {}

}  // namespace

// dladdr maps the anchor's address to the loaded file that contains this code, not to the host
// program's file.
std::filesystem::path package_root() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&library_anchor), &info) == 0 || info.dli_fname == nullptr ||
      *info.dli_fname == '\0') {
    throw StateError("the library's own file could not be found");
  }
  std::error_code error;
  // canonical resolves symbolic links, so if the library is reached through a link, the package
  // root is found beside the link's target.
  const std::filesystem::path library = std::filesystem::canonical(info.dli_fname, error);
  // The error_code overload turns a missing file into this StateError rather than a
  // filesystem_error.
  if (error) throw StateError("the library's own file could not be found");
  return library.parent_path() / "kelmo_client_sdk";
}

std::filesystem::path default_runtime_library() {
  return package_root() / "onnxruntime" / "libonnxruntime.so.1";
}

std::unique_ptr<OnnxSession> open_onnx_session(std::span<const std::byte> model,
                                               const std::filesystem::path& library) {
  return std::make_unique<RuntimeSession>(runtime_for(library), model);
}

}  // namespace kelmo::core::vad
