#pragma once
// LogCapture: registers a logger named "kelmo_client_sdk" for its lifetime, as a host would,
// and keeps each record as one "level|message" line. Dropped again when the capture ends, so later
// tests see the library's stderr fallback.

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace kelmo::testing {

class LogCapture {
 public:
  static constexpr const char* NAME = "kelmo_client_sdk";

  LogCapture() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    auto logger = std::make_shared<spdlog::logger>(std::string(NAME), std::move(sink));
    logger->set_pattern("%l|%v");
    spdlog::register_logger(std::move(logger));
  }
  ~LogCapture() { spdlog::drop(std::string(NAME)); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  [[nodiscard]] std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::ostringstream out_;
};

}  // namespace kelmo::testing
