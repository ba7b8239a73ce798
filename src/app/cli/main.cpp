// voidmark-cli: the secure format, the free-space wipe and the formats from a terminal or
// a script, on the core library alone.
#include "app/cli/CliArguments.h"
#include "app/cli/CliCommands.h"
#include "app/cli/Console.h"

#include <exception>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char* argv[]) {
    IgnoreBrokenPipes();
    std::vector<std::string> arguments(argv + 1, argv + argc);
    const auto options = CliArguments::Parse(arguments);
    if (!options) {
        std::cerr << "voidmark-cli: " << options.error() << '\n';
        return ExitUsage;
    }
    try {
        CliCommands commands(*options);
        return commands.Run();
    } catch (const std::exception& e) {
        std::cerr << "voidmark-cli: " << e.what() << '\n';
        return ExitFailed;
    }
}
