// Host code that prints a command's arguments with Boost.JSON and includes the library's header only:
// it builds when that header brings what boost::json::serialize needs.
#include <kelmo/contracts/command.hpp>

std::string command_arguments_text(const kelmo::CommandCall& call) { return boost::json::serialize(call.arguments); }
