#include "app/cli/CliArguments.h"

#include "settings/GlobalsAndOptions.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

struct CommandInfo {
    CliCommand command;
    const char* name;
    bool takesDrive;
    bool takesFile;
    std::vector<std::string> options; // allowed long options, without "--"
};

const std::vector<CommandInfo>& Commands() {
    static const std::vector<CommandInfo> table = {
        {CliCommand::Drives, "drives", false, false, {}},
        {CliCommand::Methods, "methods", false, false, {}},
        {CliCommand::WipeFreeSpace,
         "wipe-free-space",
         true,
         false,
         {"method", "buffer-kb", "cache", "on-error", "report", "stay-mounted", "yes"}},
        {CliCommand::Format, "format", true, false, {"quick", "full", "fs", "label", "yes"}},
        {CliCommand::SecureFormat,
         "secure-format",
         true,
         false,
         {"method", "fs", "label", "buffer-kb", "cache", "on-error", "report", "yes"}},
        {CliCommand::ImportReg, "import-reg", false, true, {}},
        {CliCommand::Recover, "recover", false, false, {"forget"}},
        {CliCommand::Audit, "audit", true, false, {"find", "report"}},
    };
    return table;
}

const CommandInfo* FindCommand(CliCommand command) {
    for (const auto& c : Commands()) {
        if (c.command == command) {
            return &c;
        }
    }
    return nullptr;
}

bool TakesValue(const std::string& option) {
    static const std::array<const char*, 8> valued = {"method", "buffer-kb", "on-error", "fs",
                                                      "label",  "report",    "forget",   "find"};
    return std::any_of(valued.begin(), valued.end(), [&](const char* v) { return option == v; });
}

} // namespace

const char* CliArguments::CommandName(CliCommand command) {
    const CommandInfo* info = FindCommand(command);
    return info ? info->name : "";
}

bool CliArguments::Fail(const std::string& message) {
    error_ = message;
    return false;
}

bool CliArguments::ParseDrive(const std::string& text) {
    bool letter =
        !text.empty() && ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'));
    bool shape = text.size() == 1 || (text.size() == 2 && text[1] == ':') ||
                 (text.size() == 3 && text[1] == ':' && (text[2] == '\\' || text[2] == '/'));
    if (!letter || !shape) {
        return Fail("'" + text + "' is not a drive letter (write it as D:)");
    }
    options_.drive = static_cast<char>(text[0] >= 'a' ? text[0] - 'a' + 'A' : text[0]);
    return true;
}

bool CliArguments::ParseInt(const std::string& option, const std::string& text, int& value) {
    bool digits =
        !text.empty() && text.size() <= 9 &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) {
        return Fail("--" + option + " needs a whole number, not '" + text + "'");
    }
    value = std::atoi(text.c_str());
    return true;
}

bool CliArguments::Parse(const std::vector<std::string>& arguments) {
    options_ = CliOptions{};
    error_.clear();
    if (arguments.empty()) {
        return Fail("no command given (try 'voidmark-cli --help')");
    }
    std::size_t next = 1;
    const std::string& first = arguments[0];
    if (first == "--version" && arguments.size() == 1) {
        options_.version = true;
        return true;
    }
    if (first == "--help" || first == "-h" || first == "help") {
        options_.help = true;
        if (first != "help" || arguments.size() < 2) {
            return true;
        }
        for (const auto& c : Commands()) {
            if (arguments[1] == c.name) {
                options_.command = c.command;
                return true;
            }
        }
        return Fail("unknown command '" + arguments[1] + "'");
    }
    const CommandInfo* info = nullptr;
    for (const auto& c : Commands()) {
        if (first == c.name) {
            info = &c;
        }
    }
    if (!info) {
        return Fail("unknown command '" + first + "' (try 'voidmark-cli --help')");
    }
    options_.command = info->command;

    bool optionsEnded = false;
    std::vector<std::string> positional;
    for (std::size_t i = next; i < arguments.size(); ++i) {
        const std::string& arg = arguments[i];
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            options_.help = true;
            continue;
        }
        if (arg.rfind("--", 0) != 0) {
            return Fail("unknown option '" + arg + "' for " + info->name);
        }
        std::string name = arg.substr(2);
        std::optional<std::string> value;
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        if (std::find(info->options.begin(), info->options.end(), name) == info->options.end()) {
            return Fail("unknown option '--" + name + "' for " + info->name);
        }
        if (TakesValue(name)) {
            if (!value) {
                if (i + 1 >= arguments.size()) {
                    return Fail("--" + name + " needs a value");
                }
                value = arguments[++i];
            }
        } else if (value) {
            return Fail("--" + name + " takes no value");
        }

        if (name == "method") {
            int n = 0;
            if (!ParseInt(name, *value, n)) {
                return false;
            }
            options_.method = n;
        } else if (name == "buffer-kb") {
            int n = 0;
            if (!ParseInt(name, *value, n)) {
                return false;
            }
            if (std::find(WriteBufferSizes, WriteBufferSizes + WriteBufferSizeCount, n) ==
                WriteBufferSizes + WriteBufferSizeCount) {
                return Fail("--buffer-kb " + *value +
                            " is not a buffer size (1 2 4 8 16 32 64 128 256 512 1024)");
            }
            options_.bufferKb = n;
        } else if (name == "on-error") {
            if (*value == "ask") {
                options_.onError = OnErrorPolicy::Ask;
            } else if (*value == "ignore") {
                options_.onError = OnErrorPolicy::Ignore;
            } else if (*value == "skip") {
                options_.onError = OnErrorPolicy::Skip;
            } else if (*value == "abort") {
                options_.onError = OnErrorPolicy::Abort;
            } else {
                return Fail("--on-error takes ask, ignore, skip or abort, not '" + *value + "'");
            }
        } else if (name == "cache") {
            options_.cache = true;
        } else if (name == "stay-mounted") {
            options_.stayMounted = true;
        } else if (name == "yes") {
            options_.yes = true;
        } else if (name == "quick" || name == "full") {
            bool full = name == "full";
            if (options_.full && *options_.full != full) {
                return Fail("choose one of --quick and --full");
            }
            options_.full = full;
        } else if (name == "fs") {
            if (value->empty()) {
                return Fail("--fs needs a file system name");
            }
            options_.fileSystem = *value;
        } else if (name == "label") {
            options_.label = *value;
        } else if (name == "report") {
            if (value->empty()) {
                return Fail("--report needs a file name");
            }
            options_.report = *value;
        } else if (name == "forget") {
            if (value->empty()) {
                return Fail("--forget needs a mount point or a UUID");
            }
            options_.forget = *value;
        } else if (name == "find") {
            if (value->empty()) {
                return Fail("--find needs a file name");
            }
            options_.find.push_back(*value);
        }
    }

    if (options_.help) {
        return true;
    }
    std::size_t wanted = (info->takesDrive || info->takesFile) ? 1 : 0;
    if (positional.size() > wanted) {
        return Fail("unexpected argument '" + positional[wanted] + "' for " + info->name);
    }
    if (info->takesDrive) {
        if (positional.empty()) {
            return Fail(std::string(info->name) + " needs a drive letter, for example D:");
        }
        if (!ParseDrive(positional[0])) {
            return false;
        }
    }
    if (info->takesFile) {
        if (positional.empty() || positional[0].empty()) {
            return Fail(std::string(info->name) + " needs the name of a .reg file");
        }
        options_.file = positional[0];
    }
    if (info->command == CliCommand::Format && !options_.full) {
        return Fail("format needs --quick or --full");
    }
    return true;
}

std::string CliArguments::Usage() {
    return "Usage: voidmark-cli COMMAND [ARGUMENTS]\n"
           "\n"
           "Securely formats a mounted volume, named by its drive letter.\n"
           "\n"
           "Commands:\n"
           "  drives            list the drive letters and their volumes\n"
           "  methods           list the wipe methods\n"
           "  wipe-free-space   overwrite the whole free space of a drive\n"
           "  format            quick or full format of a drive\n"
           "  secure-format     full format, wipe of the free space, quick format\n"
           "  import-reg        merge a .reg file (user-defined wipe methods, settings)\n"
           "  recover           clean what an interrupted wipe left (also done at every start)\n"
           "  audit             read the free space of a drive and say what it holds\n"
           "\n"
           "'voidmark-cli COMMAND --help' describes a command; --version prints the version.\n"
           "Exit codes: 0 done, 1 failed, 2 usage error or refused, 130 interrupted.\n";
}

std::string CliArguments::Help(CliCommand command) {
    switch (command) {
    case CliCommand::Drives:
        return "Usage: voidmark-cli drives\n"
               "\n"
               "Lists every drive letter: mount point, device, file system, label, size and\n"
               "free space. Letters map to mount points through <config dir>/dosdevices/\n"
               "when it exists, otherwise C: is / and D: on are the other mounted volumes.\n";
    case CliCommand::Methods:
        return "Usage: voidmark-cli methods\n"
               "\n"
               "Lists the wipe methods: index (for --method), name, passes, verified passes,\n"
               "security level and whether the method is standard or user defined. The\n"
               "method marked with * is the one in the settings.\n";
    case CliCommand::WipeFreeSpace:
        return "Usage: voidmark-cli wipe-free-space D: [--method N] [--buffer-kb K] [--cache]\n"
               "                                    [--on-error ask|ignore|skip|abort]\n"
               "                                    [--report FILE] [--stay-mounted] [--yes]\n"
               "\n"
               "Overwrites the whole free space of drive D: with a wipe method, through\n"
               "temporary files in its root folder that are deleted at the end. Files on\n"
               "the drive are kept.\n"
               "\n"
               "  --method N      wipe method by index (see 'voidmark-cli methods')\n"
               "  --buffer-kb K   write buffer: 1 2 4 8 16 32 64 128 256 512 1024\n"
               "  --cache         write through the system cache\n"
               "  --on-error P    on a failed disk operation: ask (default while error\n"
               "                  reports are on in the settings), ignore, skip or abort\n"
               "  --report FILE   write the erasure report (JSON) to FILE\n"
               "  --stay-mounted  never unmount the drive; the free blocks that its file\n"
               "                  system keeps from every file are then not reached (ext2/3/4\n"
               "                  and xfs, as root, are otherwise unmounted for a few seconds\n"
               "                  to write them through the device)\n"
               "  --yes           do not ask for confirmation (needed without a terminal)\n"
               "\n"
               "Defaults come from the settings; options apply to this run only.\n"
               "Ctrl-C stops the wipe and deletes the temporary files.\n";
    case CliCommand::Format:
        return "Usage: voidmark-cli format D: --quick|--full [--fs TYPE] [--label TEXT] [--yes]\n"
               "\n"
               "Formats the volume of drive D: and mounts it again at the same place.\n"
               "\n"
               "  --quick         create a new file system only\n"
               "  --full          write zeros over the whole device first\n"
               "  --fs TYPE       ext2 ext3 ext4 xfs btrfs vfat exfat ntfs (default: the\n"
               "                  current one)\n"
               "  --label TEXT    volume label (default: the current one)\n"
               "  --yes           do not ask for confirmation (needed without a terminal)\n"
               "\n"
               "Never formats the root file system, the volume holding this program or the\n"
               "home folder, or anything not backed by a block device. Needs root.\n";
    case CliCommand::SecureFormat:
        return "Usage: voidmark-cli secure-format D: [--method N] [--fs TYPE] [--label TEXT]\n"
               "                                  [--buffer-kb K] [--cache]\n"
               "                                  [--on-error ask|ignore|skip|abort]\n"
               "                                  [--report FILE] [--yes]\n"
               "\n"
               "Destroys all data on drive D: beyond recovery: a full format, a wipe of the\n"
               "whole free space with a wipe method, then a quick format that removes the\n"
               "traces of the wiping. Options as for format and wipe-free-space.\n";
    case CliCommand::ImportReg:
        return "Usage: voidmark-cli import-reg FILE\n"
               "\n"
               "Merges a .reg file (Windows Registry Editor format) into the settings store,\n"
               "for example the user-defined wipe methods of Quorvane Effacio. A file with a\n"
               "malformed line changes nothing.\n";
    case CliCommand::Recover:
        return "Usage: voidmark-cli recover [--forget MOUNTPOINT|UUID]\n"
               "\n"
               "A wipe that was killed (or lost its power) may leave its temporary files and\n"
               "the file system's switched-off reserve behind. Its crash journal names them:\n"
               "this gives the reserves back and deletes exactly those files, on volumes that\n"
               "are mounted. Every start of voidmark-cli and voidmark does the same. What\n"
               "waits for a volume that is not mounted is listed here (the other starts say\n"
               "it once) and is cleaned when that very volume is mounted again.\n"
               "\n"
               "  --forget X      drop what waits for the volume last mounted at X, or with\n"
               "                  the file-system UUID X (for a volume that is gone for\n"
               "                  good); its temporary files are then yours to delete\n";
    case CliCommand::Audit:
        return "Usage: voidmark-cli audit D: [--find FILE]... [--report FILE]\n"
               "\n"
               "Reads the free space of drive D: from its block device, read-only, while it\n"
               "stays mounted, and says what it holds: zeros, one repeated byte, data that\n"
               "looks random (as a random pass leaves it; encrypted or compressed data looks\n"
               "the same) and anything else, with the first extents of anything else: the\n"
               "places where old data may still be. Offsets are bytes from the start of the\n"
               "device. Blocks the file system takes into use during the audit are named as\n"
               "changed, not counted. Nothing is ever written. Needs root, and a file system\n"
               "that maps its free blocks: ext2, ext3, ext4 or xfs.\n"
               "\n"
               "  --find FILE     also search the free space for the contents of FILE (a copy\n"
               "                  of a deleted document): the pieces of 512 bytes it is cut\n"
               "                  into from its start, found at 512-byte boundaries, with their\n"
               "                  offsets; pieces that are one byte repeated are left out. May\n"
               "                  be given several times. Nothing of FILE is printed or kept.\n"
               "  --report FILE   write the figures as JSON to FILE (not on drive D:)\n"
               "\n"
               "Ctrl-C stops the audit; the figures so far are printed and reported.\n";
    case CliCommand::None:
        break;
    }
    return Usage();
}
