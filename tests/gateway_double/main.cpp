// kelmo-gateway-double: the gateway double as a process on 127.0.0.1, so that the library runs
// offline against a local stand-in of the gateway. `--help` says how to run it and how a host
// reaches it.
//
// The port file is written to a temporary name and renamed, so that its presence means the server is
// listening. Nothing in --dir is touched before the port is held: a second double started by mistake
// on a running one's port and directory must leave that one's files alone. The key comes from the
// environment only, never from the command line, so it stays out of process listings.

#include <boost/asio/error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/system_error.hpp>

#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/json/writer.hpp"
#include "kelmo/aio.hpp"
#include "support/gateway_double.hpp"
#include "support/tls_gateway.hpp"

namespace {

namespace fs = std::filesystem;
using kelmo::testing::GatewayDouble;
using kelmo::testing::GatewayDoubleOptions;
using kelmo::testing::GatewayRequestSummary;

constexpr std::string_view SYNOPSIS =
    "usage: kelmo-gateway-double --dir DIR [--port N] [--transcript TEXT]... [--tool-trigger WORD]\n";

std::string help_text() {
  std::string text(SYNOPSIS);
  text += R"(
A local stand-in of the gateway: HTTPS on 127.0.0.1 until SIGINT or SIGTERM. It recognises no
speech: it answers uploads with the given transcripts, the model with fixed replies (a call of the
first offered tool when the user names the trigger word), and speaks with espeak-ng.

  --dir DIR            where it writes its files (made when missing):
                         ca.pem          the certificate of the CA it makes at each start (no key)
                         requests.jsonl  one line per request it answered (never the key)
                         port            the port it listens on; written last, once it listens,
                                         and removed when it stops
  --port N             the port to listen on, 1 to 65535; 0 or absent: any free port
  --transcript TEXT    a recognition answer; given several times, one per upload in turn, the last
                       one repeating; none: "I heard N.N seconds of speech."
  --tool-trigger WORD  a user text holding WORD (any letter case) calls the first offered tool
                       (default: light)

The API key that clients must present is read from KELMO_API_KEY.
Its server certificate covers the names and the address:)";
  for (const std::string& name : kelmo::testing::TlsGateway::default_host_names()) text += " " + name;
  text += R"(

A host reaches it through a library built for its address, trusting its CA:
  KELMO_API_KEY=sk-local kelmo-gateway-double --dir DIR --port 8443 &
  cmake -S <kelmo source> -B <build> -DKELMO_GATEWAY_BASE_URL=https://127.0.0.1:8443   (build, install)
  SSL_CERT_FILE=DIR/ca.pem KELMO_API_KEY=sk-local <host program>
)";
  return text;
}

struct Arguments {
  fs::path dir;
  std::uint16_t port = 0;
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
    } else if (flag == "--port") {
      unsigned port = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (value.empty() || error != std::errc{} || end != value.data() + value.size() || port > 65535) {
        throw UsageError("--port needs a number from 0 to 65535");
      }
      arguments.port = static_cast<std::uint16_t>(port);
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

// The double, listening; a taken port is said in a few words, not in Boost's.
std::unique_ptr<GatewayDouble> start_double(GatewayDoubleOptions options) {
  const std::uint16_t port = options.server.port;
  try {
    return std::make_unique<GatewayDouble>(std::move(options));
  } catch (const boost::system::system_error& error) {
    if (error.code() == boost::asio::error::address_in_use) {
      throw std::runtime_error("port " + std::to_string(port) + " is in use");
    }
    throw;
  }
}

kelmo::aio::Coro<int> serve(Arguments arguments, std::string api_key) {
  boost::asio::signal_set signals(kelmo::aio::get_running_loop().executor(), SIGINT, SIGTERM);
  std::ofstream log;  // opened once the port is held; outlives the double, which writes to it
  GatewayDoubleOptions options{.api_key = std::move(api_key),
                               .transcripts = std::move(arguments.transcripts),
                               .tool_trigger = std::move(arguments.tool_trigger),
                               .on_summary = [&log](const GatewayRequestSummary& summary) {
                                 log << kelmo::core::json::write(summary.to_json()) << '\n' << std::flush;
                               },
                               .server = {.port = arguments.port}};
  const std::unique_ptr<GatewayDouble> gateway = start_double(std::move(options));
  fs::create_directories(arguments.dir);
  const fs::path port_file = arguments.dir / "port";
  // A port file left by an earlier run would announce a server that is not there.
  fs::remove(port_file);
  const fs::path log_file = arguments.dir / "requests.jsonl";
  log.open(log_file, std::ios::trunc);
  if (!log) throw std::runtime_error("cannot write " + log_file.string());
  const fs::path ca_file = fs::absolute(arguments.dir / "ca.pem");
  write_file(ca_file, gateway->server().ca_certificate_pem());
  const auto port = gateway->server().port();
  write_atomically(port_file, std::to_string(port) + "\n");
  std::cerr << "kelmo-gateway-double: serving on 127.0.0.1:" << port << "\n"
            << "kelmo-gateway-double: a library reaches it when built with -DKELMO_GATEWAY_BASE_URL=https://127.0.0.1:"
            << port << " and run with SSL_CERT_FILE=" << ca_file.string() << "\n"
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
  std::cerr << "kelmo-gateway-double: stopped by signal " << number << " after " << gateway->summaries().size()
            << " requests\n";
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments arguments;
  try {
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
      std::cout << help_text();
      return 0;
    }
    arguments = parse(argc, argv);
  } catch (const UsageError& e) {
    std::cerr << "kelmo-gateway-double: " << e.what() << "\n" << SYNOPSIS << "(--help says more)\n";
    return 2;
  }
  const char* key = std::getenv("KELMO_API_KEY");
  if (key == nullptr || *key == '\0') {
    std::cerr << "kelmo-gateway-double: KELMO_API_KEY is not set\n";
    return 2;
  }
  try {
    return kelmo::aio::run(serve(std::move(arguments), key));
  } catch (const std::exception& e) {
    std::cerr << "kelmo-gateway-double: " << e.what() << "\n";
    return 1;
  }
}
