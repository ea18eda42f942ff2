// What listening costs beyond the voice-activity model's own inference: the real intake pipeline
// over the neural stage on the shipped model, fed about 36 s of espeak-ng speech and silence at
// 48 kHz in 20 ms chunks by a microphone double (paced from one timer per chunk, or as fast as
// possible), with an instant recognition double and a recording sink.
//
// Every figure is the difference between two readings inside the steady state: when the pipeline
// asks for the chunk at 1 s (the first blocks are inferred by then) and when it asks for the chunk
// after the last one (before the pipeline is stopped). Per second of audio: process CPU (getrusage),
// CPU inside inference (each `infer` timed on the worker's thread CPU clock) and their ratio; heap
// allocations per chunk (a counting operator new; those inside inference told apart); unwinds per second (_Unwind_RaiseException and
// __cxa_rethrow interposed, each unwind counted once). The paced run is made three times and the
// median reported; the last line is
//   listening: beyond/inference R, exceptions per second E, allocations per chunk A
//
// Usage: listening_bench [--runs N] [--record FILE]   (FILE receives the detections of the fast run)

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/vad/murrel_session.hpp"
#include "support/listening_rig.hpp"
#include "support/unwind_count.hpp"

// ---- counting heap allocations, process-wide ------------------------------------------------------

namespace {

std::atomic<std::uint64_t> allocations{0};
std::atomic<std::uint64_t> inference_allocations{0};  // of them, made inside an inference
thread_local bool inferring = false;

void count_allocation() {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (inferring) inference_allocations.fetch_add(1, std::memory_order_relaxed);
}
void* counted_alloc(std::size_t size) {
  count_allocation();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* counted_aligned_alloc(std::size_t size, std::align_val_t align) {
  count_allocation();
  const auto alignment = static_cast<std::size_t>(align);
  const std::size_t rounded = (std::max<std::size_t>(size, 1) + alignment - 1) / alignment * alignment;
  if (void* p = std::aligned_alloc(alignment, rounded)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  count_allocation();
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void* operator new(std::size_t size, std::align_val_t align) { return counted_aligned_alloc(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return counted_aligned_alloc(size, align); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

// ---- the run ------------------------------------------------------------------------------------

namespace {

namespace vad = kelmo::core::vad;
using Clock = std::chrono::steady_clock;

constexpr std::size_t FIRST_MEASURED_CHUNK = 1000 / kelmo::testing::LISTENING_CHUNK_MS;  // at 1 s

std::atomic<std::int64_t> inference_ns{0};
std::atomic<std::uint64_t> inferences{0};

std::int64_t thread_cpu_ns() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Times each inference on the thread CPU clock of the worker that runs it.
class CpuTimedSession final : public vad::InferenceSession {
 public:
  explicit CpuTimedSession(std::shared_ptr<vad::InferenceSession> inner) : inner_(std::move(inner)) {}
  double infer(std::span<const float> samples) override {
    inferring = true;
    const std::int64_t start = thread_cpu_ns();
    const double p = inner_->infer(samples);
    inference_ns.fetch_add(thread_cpu_ns() - start, std::memory_order_relaxed);
    inferring = false;
    inferences.fetch_add(1, std::memory_order_relaxed);
    return p;
  }
  void close() override { inner_->close(); }

 private:
  std::shared_ptr<vad::InferenceSession> inner_;
};

vad::SessionFactory cpu_timed_sessions() {
  return []() -> std::shared_ptr<vad::InferenceSession> {
    return std::make_shared<CpuTimedSession>(vad::create_session(vad::default_session_factory()));
  };
}

struct Reading {
  std::int64_t process_cpu_ns;
  std::int64_t system_cpu_ns;
  std::int64_t inference_ns;
  std::uint64_t allocations;
  std::uint64_t inference_allocations;
  std::uint64_t unwinds;
  Clock::time_point at;
};

Reading read_now() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ns = [](const timeval& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_usec * 1000; };
  return {.process_cpu_ns = ns(usage.ru_utime) + ns(usage.ru_stime),
          .system_cpu_ns = ns(usage.ru_stime),
          .inference_ns = inference_ns.load(),
          .allocations = allocations.load(),
          .inference_allocations = inference_allocations.load(),
          .unwinds = kelmo::testing::unwinds(),
          .at = Clock::now()};
}

double load_average() {
  double load[1] = {0.0};
  return getloadavg(load, 1) == 1 ? load[0] : -1.0;
}

struct Figures {
  double audio_s;            // audio in the measured window
  double wall_s;             // time the window took
  double process_ms_per_s;   // process CPU per second of audio
  double system_ms_per_s;    // of it, in the kernel
  double inference_ms_per_s;
  double ratio;              // (process - inference) / inference
  double allocations_per_chunk;
  double inference_allocations_per_chunk;  // of them, inside inference
  double unwinds_per_s;      // per second of audio
  double process_us_per_chunk;
  double beyond_us_per_chunk;
  double load;
};

struct Run {
  Figures figures;
  std::vector<kelmo::testing::Detection> detections;
};

// The readings of one run, at the first measured request and at the request after the last chunk.
struct Window {
  std::optional<Reading> first;
  std::optional<Reading> last;
};

kelmo::testing::ListeningOptions options_for(bool paced, Window& window, bool needs_inference) {
  const std::size_t chunks = kelmo::testing::listening_audio().size();
  return {.paced = paced,
          .session_factory = cpu_timed_sessions(),
          .on_request = [&window, chunks, needs_inference](std::size_t index) {
            if (index == FIRST_MEASURED_CHUNK) {
              if (needs_inference && inferences.load() == 0) {
                std::cerr << "no block inferred by the first reading\n";
                std::exit(1);
              }
              window.first = read_now();
            } else if (index == chunks) {
              window.last = read_now();
            }
          }};
}

Figures figures_of(const Window& window) {
  if (!window.first || !window.last) {
    std::cerr << "the input was not read to its end\n";
    std::exit(1);
  }
  const Reading& first = *window.first;
  const Reading& last = *window.last;
  const auto measured_chunks = static_cast<double>(kelmo::testing::listening_audio().size() - FIRST_MEASURED_CHUNK);
  const double audio_s = measured_chunks * kelmo::testing::LISTENING_CHUNK_MS / 1000.0;
  const double process_ns = static_cast<double>(last.process_cpu_ns - first.process_cpu_ns);
  const double infer_ns = static_cast<double>(last.inference_ns - first.inference_ns);
  return {
      .audio_s = audio_s,
      .wall_s = std::chrono::duration<double>(last.at - first.at).count(),
      .process_ms_per_s = process_ns / 1e6 / audio_s,
      .system_ms_per_s = static_cast<double>(last.system_cpu_ns - first.system_cpu_ns) / 1e6 / audio_s,
      .inference_ms_per_s = infer_ns / 1e6 / audio_s,
      .ratio = infer_ns > 0 ? (process_ns - infer_ns) / infer_ns : 0.0,
      .allocations_per_chunk = static_cast<double>(last.allocations - first.allocations) / measured_chunks,
      .inference_allocations_per_chunk =
          static_cast<double>(last.inference_allocations - first.inference_allocations) / measured_chunks,
      .unwinds_per_s = static_cast<double>(last.unwinds - first.unwinds) / audio_s,
      .process_us_per_chunk = process_ns / 1e3 / measured_chunks,
      .beyond_us_per_chunk = (process_ns - infer_ns) / 1e3 / measured_chunks,
      .load = load_average(),
  };
}

Run run_once(bool paced) {
  Window window;
  Run run;
  run.detections = kelmo::testing::run_listening(kelmo::testing::listening_audio(), options_for(paced, window, true));
  run.figures = figures_of(window);
  return run;
}

// The microphone double alone, paced: the part of the process CPU that is the host's own source.
Figures source_alone() {
  Window window;
  kelmo::testing::run_source_alone(kelmo::testing::listening_audio(), options_for(true, window, false));
  return figures_of(window);
}

void print(const char* label, const Figures& f) {
  std::printf(
      "%-14s %.1f s of audio in %.1f s: process CPU %.2f ms/s (system %.2f), inference %.2f ms/s, beyond/inference %.2f; "
      "per chunk %.1f us (%.1f us beyond inference); allocations per chunk %.1f (%.1f inside inference); "
      "unwinds per second %.1f; load average %.1f\n",
      label, f.audio_s, f.wall_s, f.process_ms_per_s, f.system_ms_per_s, f.inference_ms_per_s, f.ratio,
      f.process_us_per_chunk, f.beyond_us_per_chunk, f.allocations_per_chunk, f.inference_allocations_per_chunk, f.unwinds_per_s, f.load);
  std::fflush(stdout);
}

double median_of(std::vector<Figures> runs, double Figures::*field) {
  std::vector<double> values;
  for (const Figures& f : runs) values.push_back(f.*field);
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A throw and a rethrow, to show that both are counted once.
void check_counting() {
  const std::uint64_t before = kelmo::testing::unwinds();
  try {
    try {
      throw std::runtime_error("counted");
    } catch (const std::exception&) {
      throw;
    }
  } catch (const std::exception&) {
  }
  try {
    std::rethrow_exception(std::make_exception_ptr(std::runtime_error("counted")));
  } catch (const std::exception&) {
  }
  if (const std::uint64_t counted = kelmo::testing::unwinds() - before; counted != 3) {
    std::cerr << "unwind counting is off: " << counted << " counted for 3\n";
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  std::optional<std::string> record;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--record" && i + 1 < argc) {
      record = argv[++i];
    } else {
      std::cerr << "usage: listening_bench [--runs N] [--record FILE]\n";
      return 2;
    }
  }
  check_counting();
  vad::create_session(vad::default_session_factory())->close();  // the runtime's one-time load
  kelmo::testing::listening_audio();                               // espeak-ng, before any window

  const Run fast = run_once(false);
  print("fast:", fast.figures);
  if (record) {
    std::ofstream out(*record);
    kelmo::testing::write_detections(out, fast.detections);
  }
  std::vector<Figures> paced;
  for (int i = 0; i < runs; ++i) {
    const Run run = run_once(true);
    if (run.detections != fast.detections) {
      std::cerr << "the paced run detected otherwise than the fast run\n";
      return 1;
    }
    const std::string label = "paced " + std::to_string(i + 1) + ":";
    print(label.c_str(), run.figures);
    paced.push_back(run.figures);
  }
  Figures median{};
  for (double Figures::*field :
       {&Figures::audio_s, &Figures::wall_s, &Figures::process_ms_per_s, &Figures::system_ms_per_s,
        &Figures::inference_ms_per_s, &Figures::ratio, &Figures::allocations_per_chunk,
        &Figures::inference_allocations_per_chunk, &Figures::unwinds_per_s, &Figures::process_us_per_chunk,
        &Figures::beyond_us_per_chunk, &Figures::load}) {
    median.*field = median_of(paced, field);  // each figure's own median
  }
  print("paced median:", median);
  const Figures source = source_alone();
  std::printf("source alone:  process CPU %.2f ms/s (system %.2f; %.1f us per chunk), allocations per chunk %.1f, "
              "load average %.1f\n",
              source.process_ms_per_s, source.system_ms_per_s, source.process_us_per_chunk, source.allocations_per_chunk, source.load);
  std::printf("listening: beyond/inference %.2f, exceptions per second %.1f, allocations per chunk %.1f\n",
              median.ratio, median.unwinds_per_s, median.allocations_per_chunk);
  return 0;
}
