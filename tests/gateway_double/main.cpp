// kelmo-gateway-double: the gateway double as a process on 127.0.0.1, so that the library runs
// offline against a local stand-in of the gateway.
//
//   KELMO_API_KEY=... kelmo-gateway-double --dir DIR [--transcript TEXT]... [--tool-trigger WORD]
//
// DIR receives ca.pem (the certificate of the CA made at start; no key), requests.jsonl (one summary
// per request) and, last, port: written to a temporary name and renamed, so that its presence means
// the server is listening. The key comes from the environment only, never from the command line, so
// it stays out of process listings. Runs until SIGINT or SIGTERM, then removes port.

#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/gateway/constants.hpp"
#include "core/json/writer.hpp"
#include "kelmo/aio.hpp"
#include "support/gateway_double.hpp"

namespace {

namespace fs = std::filesystem;
using kelmo::testing::GatewayDouble;
using kelmo::testing::GatewayDoubleOptions;
using kelmo::testing::GatewayRequestSummary;

constexpr std::string_view USAGE =
    "usage: kelmo-gateway-double --dir DIR [--transcript TEXT]... [--tool-trigger WORD]\n"
    "The API key clients must present is read from KELMO_API_KEY.\n";

struct Arguments {
  fs::path dir;
  std::vector<std::string> transcripts;
  std::string tool_trigger = "light";
};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

Arguments parse(int argc, char** argv) {
  Arguments arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) throw UsageError("missing value after " + std::string(flag));
    const std::string value = argv[++i];
    if (flag == "--dir") {
      arguments.dir = value;
    } else if (flag == "--transcript") {
      arguments.transcripts.push_back(value);
    } else if (flag == "--tool-trigger") {
      if (value.empty()) throw UsageError("--tool-trigger needs a word");
      arguments.tool_trigger = value;
    } else {
      throw UsageError("unknown argument " + std::string(flag));
    }
  }
  if (arguments.dir.empty()) throw UsageError("--dir is required");
  return arguments;
}

void write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Readers never see a partly written file: they find the whole file or none.
void write_atomically(const fs::path& path, std::string_view content) {
  const fs::path temporary = path.string() + ".tmp";
  write_file(temporary, content);
  fs::rename(temporary, path);
}

kelmo::aio::Coro<int> serve(Arguments arguments, std::string api_key) {
  boost::asio::signal_set signals(kelmo::aio::get_running_loop().executor(), SIGINT, SIGTERM);
  const fs::path port_file = arguments.dir / "port";
  std::ofstream log(arguments.dir / "requests.jsonl", std::ios::trunc);
  if (!log) throw std::runtime_error("cannot write " + (arguments.dir / "requests.jsonl").string());
  GatewayDoubleOptions options{.api_key = std::move(api_key),
                               .transcripts = std::move(arguments.transcripts),
                               .tool_trigger = std::move(arguments.tool_trigger),
                               .on_summary = [&log](const GatewayRequestSummary& summary) {
                                 log << kelmo::core::json::write(summary.to_json()) << '\n' << std::flush;
                               }};
  GatewayDouble gateway(std::move(options));
  write_file(arguments.dir / "ca.pem", gateway.server().ca_certificate_pem());
  const auto port = gateway.server().port();
  write_atomically(port_file, std::to_string(port) + "\n");
  std::cerr << "kelmo-gateway-double: listening on 127.0.0.1:" << port << " for "
            << kelmo::core::gateway::GATEWAY_BASE_URL << " (CA in " << (arguments.dir / "ca.pem").string() << ")\n"
            << "kelmo-gateway-double: a stand-in that recognises no speech: it answers every upload with the "
               "configured transcripts in turn (or how long it heard speech), answers the model with fixed "
               "replies and speaks them with espeak-ng. Stop it with SIGINT or SIGTERM.\n";
  int number = 0;
  try {
    number = co_await signals.async_wait(kelmo::aio::use_coro);
  } catch (const boost::system::system_error&) {
  }
  std::error_code ignored;
  fs::remove(port_file, ignored);
  std::cerr << "kelmo-gateway-double: stopped by signal " << number << " after " << gateway.summaries().size()
            << " requests\n";
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments arguments;
  try {
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
      std::cout << USAGE;
      return 0;
    }
    arguments = parse(argc, argv);
  } catch (const UsageError& e) {
    std::cerr << "kelmo-gateway-double: " << e.what() << "\n" << USAGE;
    return 2;
  }
  const char* key = std::getenv("KELMO_API_KEY");
  if (key == nullptr || *key == '\0') {
    std::cerr << "kelmo-gateway-double: KELMO_API_KEY is not set\n";
    return 2;
  }
  try {
    fs::create_directories(arguments.dir);
    // A port file left by an earlier run would announce a server that is not there.
    fs::remove(arguments.dir / "port");
    return kelmo::aio::run(serve(std::move(arguments), key));
  } catch (const std::exception& e) {
    std::cerr << "kelmo-gateway-double: " << e.what() << "\n";
    return 1;
  }
}
