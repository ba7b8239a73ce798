// The command line of voidmark-cli: commands, their options and their help texts, declared
// as tables and parsed with CLI11. Syntax only; whether a method index or a drive exists is
// checked by the command.
#pragma once

#include <tl/expected.hpp>

#include <optional>
#include <string>
#include <vector>

enum class CliCommand {
    None,
    Drives,
    Methods,
    WipeFreeSpace,
    Format,
    SecureFormat,
    ImportReg,
    Recover,
    Audit
};

enum class OnErrorPolicy { Ask, Ignore, Skip, Abort };

struct CliOptions {
    CliCommand command = CliCommand::None;
    bool help = false;    // --help for the command (or the program when command is None)
    bool version = false; // --version
    char drive = 0;       // upper case
    std::optional<int> method;
    std::optional<int> bufferKb;
    bool cache = false;
    bool stayMounted = false;
    std::optional<OnErrorPolicy> onError;
    bool yes = false;
    std::optional<bool> full; // format: --full true, --quick false
    std::string fileSystem;
    std::optional<std::string> label;
    std::string file;
    std::string report;            // --report FILE: the erasure report (JSON), empty for none
    std::string forget;            // recover --forget: a mount point or UUID, empty for none
    std::vector<std::string> find; // audit --find FILE, in the order given
};

class CliArguments {
public:
    // Parses the arguments after the program name; a usage error gives its message (one
    // line, without the program's name).
    static tl::expected<CliOptions, std::string> Parse(const std::vector<std::string>& arguments);

    static std::string Usage();
    static std::string Help(CliCommand command);
    static const char* CommandName(CliCommand command);
};
