/*
 * Turns a command line into CliOptions, or into the message of a usage error. The first word picks
 * a row of the command table; "--version", "--help", "-h" and "help" are settled before any
 * parsing. For a command, Declare builds a CLI11 subcommand from the row's option names, and the
 * option table's checks write into the shared CliOptions as each option is parsed. The words are
 * reordered and adjusted for CLI11 before the parse. Afterwards the words the command did not take
 * are checked for unknown options and extra arguments, and the operand is checked last.
 */
#include "app/cli/CliArguments.h"

#include "settings/GlobalsAndOptions.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>

namespace {

// What a command takes besides its options: nothing, a drive letter or a file name.
enum class Operand { None, Drive, File };

// The commands and the long options each accepts. Adding a command: a row here, its
// CliCommand, its help text and its handler in CliCommands.
struct CommandRow {
    CliCommand command;
    const char* name;
    // Chooses what Declare binds as the positional "operand" and how Parse checks it afterwards:
    // as a drive letter, as a non-empty file name, or not at all.
    Operand operand;
    std::vector<const char*> options; // long options, without "--", rows of OptionTable()
};

// Built once on first use. CommandName and FindCommand search it from the top, and Declare looks
// each listed option name up in OptionTable() and uses the row it finds, so every name here needs
// a row there.
const std::vector<CommandRow>& Commands() {
    static const std::vector<CommandRow> table = {
        {CliCommand::Drives, "drives", Operand::None, {}},
        {CliCommand::Methods, "methods", Operand::None, {}},
        {CliCommand::WipeFreeSpace,
         "wipe-free-space",
         Operand::Drive,
         {"method", "buffer-kb", "cache", "on-error", "report", "stay-mounted", "yes"}},
        {CliCommand::Format, "format", Operand::Drive, {"quick", "full", "fs", "label", "yes"}},
        {CliCommand::SecureFormat,
         "secure-format",
         Operand::Drive,
         {"method", "fs", "label", "buffer-kb", "cache", "on-error", "report", "yes"}},
        {CliCommand::ImportReg, "import-reg", Operand::File, {}},
        {CliCommand::Recover, "recover", Operand::None, {"forget"}},
        {CliCommand::Audit, "audit", Operand::Drive, {"find", "report"}},
    };
    return table;
}

// The row of a table named name, or null.
template <typename Row> const Row* FindRow(const std::vector<Row>& table, const std::string& name) {
    // Linear search comparing the std::string with each row's C string; the first row with an
    // equal name wins, so a duplicated name would hide the later row.
    auto row =
        std::find_if(table.begin(), table.end(), [&](const Row& r) { return name == r.name; });
    return row == table.end() ? nullptr : &*row;
}

const CommandRow* FindCommand(const std::string& name) {
    return FindRow(Commands(), name);
}

using Applied = tl::expected<void, std::string>;

tl::expected<int, std::string> WholeNumber(const std::string& option, const std::string& text) {
    // At most nine ASCII digits, so atoi cannot leave int range (999999999 is below 2147483647).
    // Signs, spaces and "" are refused, and leading zeros pass: "007" gives 7.
    bool digits =
        !text.empty() && text.size() <= 9 &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) {
        return tl::unexpected("--" + option + " needs a whole number, not '" + text + "'");
    }
    return std::atoi(text.c_str());
}

Applied SetFull(CliOptions& o, bool full) {
    // Only a change of choice is an error: "--quick --quick" passes, while "--quick --full" fails
    // on the second flag because full is already set to false.
    if (o.full && *o.full != full) {
        return tl::unexpected(std::string("choose one of --quick and --full"));
    }
    o.full = full;
    return {};
}

// Shared check for options whose value is a name: "--report=" or "--report ''" fails with the
// given problem text.
Applied NotEmpty(const std::string& value, const char* problem) {
    if (value.empty()) {
        return tl::unexpected(std::string(problem));
    }
    return {};
}

// Every long option: whether it takes a value, and how it lands in CliOptions (a flag is
// applied with an empty value). A value that fails its check is the usage error.
struct OptionRow {
    const char* name;
    bool takesValue;
    std::function<Applied(CliOptions&, const std::string&)> apply;
};

// Rows run their checks in command-line order as CLI11 parses them. For flags, Declare has already
// refused any value, so their lambdas ignore it.
const std::vector<OptionRow>& OptionTable() {
    static const std::vector<OptionRow> table = {
        {"method", true,
         [](CliOptions& o, const std::string& v) {
             // map turns the expected<int> into the expected<void> this row returns, storing the
             // number only when the digits check passed.
             return WholeNumber("method", v).map([&](int n) { o.method = n; });
         }},
        {"buffer-kb", true,
         [](CliOptions& o, const std::string& v) -> Applied {
             auto n = WholeNumber("buffer-kb", v);
             if (!n) {
                 return tl::unexpected(n.error());
             }
             // Range is checked against the WriteBufferSizes array, not the list in the message
             // text; "--buffer-kb 3" is a whole number and is still refused here.
             if (std::find(WriteBufferSizes, WriteBufferSizes + WriteBufferSizeCount, *n) ==
                 WriteBufferSizes + WriteBufferSizeCount) {
                 return tl::unexpected("--buffer-kb " + v +
                                       " is not a buffer size (1 2 4 8 16 32 64 128 256 512 1024)");
             }
             o.bufferKb = *n;
             return {};
         }},
        {"on-error", true,
         [](CliOptions& o, const std::string& v) -> Applied {
             // Exact, case-sensitive match against the four names: "Skip" or "ABORT" reaches the
             // error below.
             static const std::pair<const char*, OnErrorPolicy> policies[] = {
                 {"ask", OnErrorPolicy::Ask},
                 {"ignore", OnErrorPolicy::Ignore},
                 {"skip", OnErrorPolicy::Skip},
                 {"abort", OnErrorPolicy::Abort}};
             for (const auto& [name, policy] : policies) {
                 if (v == name) {
                     o.onError = policy;
                     return {};
                 }
             }
             return tl::unexpected("--on-error takes ask, ignore, skip or abort, not '" + v + "'");
         }},
        {"cache", false,
         [](CliOptions& o, const std::string&) -> Applied {
             o.cache = true;
             return {};
         }},
        {"stay-mounted", false,
         [](CliOptions& o, const std::string&) -> Applied {
             o.stayMounted = true;
             return {};
         }},
        {"yes", false,
         [](CliOptions& o, const std::string&) -> Applied {
             o.yes = true;
             return {};
         }},
        {"quick", false, [](CliOptions& o, const std::string&) { return SetFull(o, false); }},
        {"full", false, [](CliOptions& o, const std::string&) { return SetFull(o, true); }},
        {"fs", true,
         [](CliOptions& o, const std::string& v) {
             return NotEmpty(v, "--fs needs a file system name").map([&] { o.fileSystem = v; });
         }},
        {"label", true,
         [](CliOptions& o, const std::string& v) -> Applied {
             // No emptiness check, so "--label=" or an empty next word gives an empty label, which
             // the word rewriting in Parse keeps as a value.
             o.label = v;
             return {};
         }},
        {"report", true,
         [](CliOptions& o, const std::string& v) {
             return NotEmpty(v, "--report needs a file name").map([&] { o.report = v; });
         }},
        {"forget", true,
         [](CliOptions& o, const std::string& v) {
             return NotEmpty(v, "--forget needs a mount point or a UUID").map([&] {
                 o.forget = v;
             });
         }},
        {"find", true,
         [](CliOptions& o, const std::string& v) {
             // Appends instead of replacing, so each "--find" adds a file in the order given;
             // every other valued option keeps only its last occurrence.
             return NotEmpty(v, "--find needs a file name").map([&] { o.find.push_back(v); });
         }},
    };
    return table;
}

const OptionRow* FindOption(const std::string& name) {
    return FindRow(OptionTable(), name);
}

// A usage error found while an option is parsed: its message, stopping the parse.
struct UsageError {
    std::string message;
};

// A lone "-" is not an option word, so it can still be an operand or an unexpected argument.
bool IsOptionWord(const std::string& word) {
    return word.size() >= 2 && word[0] == '-';
}

// "--name=value" or "--name": the name with its dashes.
std::string OptionName(const std::string& word) {
    // Without '=' find returns npos and substr keeps the whole word, so "--bogus" and "--bogus=1"
    // both give "--bogus".
    return word.substr(0, word.find('='));
}

// The command's own parser: its options from the table, each applied where it stands on the
// line (so the first bad one is the one named), its operand, and everything it does not know
// kept aside for the messages that name it.
void Declare(CLI::App& command, const CommandRow& row, CliOptions& options, std::string& operand) {
    // Removing CLI11's own help flag lets "--help" only set options.help, so Parse can still check
    // unknown options before returning. allow_extras keeps unknown words in remaining() instead of
    // throwing.
    command.set_help_flag();
    command.allow_extras();
    command.add_flag_callback("--help,-h", [&options] { options.help = true; });
    for (const char* name : row.options) {
        const OptionRow* option = FindOption(name);
        // The callback throws UsageError rather than returning false, so the first bad option
        // stops the parse and reaches Parse's catch with its own message.
        CLI::Option* declared = command.add_option(
            std::string("--") + name, [&options, option](const CLI::results_t& values) {
                // The last result is used. A flag normally has no results and gets an empty value,
                // so a non-empty one is the value Parse forced on with "=".
                const std::string& value = values.empty() ? std::string() : values.back();
                if (!option->takesValue && !value.empty()) {
                    throw UsageError{std::string("--") + option->name + " takes no value"};
                }
                if (auto applied = option->apply(options, value); !applied) {
                    throw UsageError{applied.error()};
                }
                return true;
            });
        // Runs the callback as each occurrence is parsed rather than after the whole line, so
        // values apply, and errors surface, in command-line order.
        declared->trigger_on_parse();
        // Exactly one value per occurrence: a valued option that is the last word throws
        // ArgumentMismatch, which Parse turns into "needs a value".
        if (option->takesValue) {
            declared->expected(1);
        } else {
            // No value: the flag's results are empty unless one was forced on with "=".
            declared->type_size(0);
        }
    }
    if (row.operand != Operand::None) {
        // Bound only for commands with an operand. For the others a stray word stays in
        // remaining() and becomes the unexpected argument.
        command.add_option("operand", operand);
    }
}

} // namespace

// Returns "" for CliCommand::None or any command without a row.
const char* CliArguments::CommandName(CliCommand command) {
    for (const auto& c : Commands()) {
        if (c.command == command) {
            return c.name;
        }
    }
    return "";
}

namespace {

// "D", "d:", "D:\\" or "D:/": the drive letter, upper case.
tl::expected<char, std::string> ParseDrive(const std::string& text) {
    // Only ASCII letters are accepted. The shapes are one letter, letter and colon, or letter,
    // colon and one slash of either kind: "d:/" passes, "D:\\x" and "DD" do not.
    bool letter =
        !text.empty() && ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'));
    bool shape = text.size() == 1 || (text.size() == 2 && text[1] == ':') ||
                 (text.size() == 3 && text[1] == ':' && (text[2] == '\\' || text[2] == '/'));
    if (!letter || !shape) {
        return tl::unexpected("'" + text + "' is not a drive letter (write it as D:)");
    }
    // Lower case is shifted up: 'd' - 'a' + 'A' gives 'D'. Validation above guarantees that any
    // character at or above 'a' is a lower-case letter.
    return static_cast<char>(text[0] >= 'a' ? text[0] - 'a' + 'A' : text[0]);
}

// "--version", "--help", "-h", "help [COMMAND]" as the first word.
tl::expected<CliOptions, std::string>
ParseHelpOrVersion(const std::vector<std::string>& arguments) {
    CliOptions options;
    const std::string& first = arguments[0];
    // Parse sends "--version" here only when it stands alone.
    if (first == "--version" && arguments.size() == 1) {
        options.version = true;
        return options;
    }
    options.help = true;
    // "--help methods" and "-h" keep command None (general usage), as does a bare "help". Only
    // "help COMMAND" names a command. Words after the second are ignored.
    if (first != "help" || arguments.size() < 2) {
        return options;
    }
    const CommandRow* row = FindCommand(arguments[1]);
    if (!row) {
        return tl::unexpected("unknown command '" + arguments[1] + "'");
    }
    options.command = row->command;
    return options;
}

} // namespace

tl::expected<CliOptions, std::string>
CliArguments::Parse(const std::vector<std::string>& arguments) {
    using Fail = tl::unexpected<std::string>;
    // Nothing at all is an error, unlike "help" alone, which asks for the general usage.
    if (arguments.empty()) {
        return Fail("no command given (try 'voidmark-cli --help')");
    }
    const std::string& first = arguments[0];
    if ((first == "--version" && arguments.size() == 1) || first == "--help" || first == "-h" ||
        first == "help") {
        return ParseHelpOrVersion(arguments);
    }
    const CommandRow* row = FindCommand(first);
    if (!row) {
        return Fail("unknown command '" + first + "' (try 'voidmark-cli --help')");
    }
    CliOptions options;
    options.command = row->command;

    // One subcommand named after the chosen row; the program parser itself only catches what CLI11
    // leaves outside the subcommand.
    CLI::App program;
    program.set_help_flag();
    program.allow_extras();
    program.require_subcommand(1);
    CLI::App* command = program.add_subcommand(row->name);
    std::string operand;
    Declare(*command, *row, options, operand);

    // CLI11 takes the arguments last first. It reads an empty value after "=" as no value
    // at all; here it stays one: an empty label is a label, and a flag refuses it.
    std::vector<std::string> reversed;
    bool optionsEnded = false;
    bool isValue = false; // the word is the value of the option before it
    // Per word: word means it is plain text, either after "--" or the value of the option before
    // it, and is never read as an option. Only the first "--" outside a value ends the options.
    for (const std::string& arg : arguments) {
        const bool word = optionsEnded || isValue;
        optionsEnded = optionsEnded || (!word && arg == "--");
        const OptionRow* option = nullptr;
        // "--name=" with nothing after the "=": the name between "--" and "=" is looked up, so
        // "--label=" finds label.
        if (!word && arg.size() > 3 && arg.rfind("--", 0) == 0 && arg.back() == '=') {
            option = FindOption(arg.substr(2, arg.size() - 3));
        }
        const OptionRow* named =
            word || arg.rfind("--", 0) != 0 ? nullptr : FindOption(arg.substr(2));
        // The next word is shielded as a value only for a valued option this command accepts.
        // After "--label" in audit, the next word is parsed normally. "--label=x" finds no row, so
        // nothing after it is shielded.
        isValue = named && named->takesValue &&
                  std::find(row->options.begin(), row->options.end(), std::string(named->name)) !=
                      row->options.end();
        // "--label=" becomes "--label" followed by an empty word. Both are inserted at the front,
        // so the empty word ends up read right after the name, as its value.
        if (option && option->takesValue) {
            reversed.insert(reversed.begin(), arg.substr(0, arg.size() - 1));
            reversed.insert(reversed.begin(), std::string());
        } else if (option) {
            // "--yes=" becomes "--yes= ". The space gives the flag a non-empty value, which
            // Declare refuses as "takes no value".
            reversed.insert(reversed.begin(), arg + ' ');
        } else {
            reversed.insert(reversed.begin(), arg);
        }
    }
    try {
        program.parse(reversed);
    } catch (const UsageError& e) {
        return Fail(e.message);
    } catch (const CLI::ArgumentMismatch&) {
        // Only a valued option at the very end runs out of arguments.
        return Fail(OptionName(arguments.back()) + " needs a value");
    } catch (const CLI::ParseError& e) {
        return Fail(e.what());
    }

    // What the command did not take, in order: an option it does not have, else an
    // argument too many. After "--" every word is an argument.
    std::vector<std::string> unknown = command->remaining();
    if (const auto after = program.remaining(); !after.empty()) {
        // A "--" after the operand goes back to the program with what follows it.
        unknown.push_back("--");
        unknown.insert(unknown.end(), after.begin(), after.end());
    }
    bool afterMark = false;
    std::optional<std::string> extra;
    // Before the first "--" an option word is an unknown option and fails at once. Any other word,
    // or anything after the mark (including a second "--"), counts as an extra argument; only the
    // first is kept for the message.
    for (const std::string& word : unknown) {
        if (word == "--" && !afterMark) {
            afterMark = true;
        } else if (!afterMark && IsOptionWord(word)) {
            return Fail("unknown option '" + OptionName(word) + "' for " + row->name);
        } else if (!extra) {
            extra = word;
        }
    }
    // An operand that looks like an option is one, unless it came after "--" (which CLI11
    // keeps aside only when it stood before the operand).
    if (!afterMark && IsOptionWord(operand)) {
        return Fail("unknown option '" + OptionName(operand) + "' for " + row->name);
    }
    // Help returns before the extra and operand checks, so "format --help" needs no drive, but an
    // unknown option still fails first.
    if (options.help) {
        return options;
    }
    if (extra) {
        return Fail("unexpected argument '" + *extra + "' for " + row->name);
    }
    if (row->operand == Operand::Drive) {
        // The count, not the string, tells a missing operand; an empty operand that was given goes
        // on to ParseDrive and is refused there.
        if (command->count("operand") == 0) {
            return Fail(std::string(row->name) + " needs a drive letter, for example D:");
        }
        const auto drive = ParseDrive(operand);
        if (!drive) {
            return Fail(drive.error());
        }
        options.drive = *drive;
    }
    if (row->operand == Operand::File) {
        // Only emptiness is checked here, whether the operand was left out or given as "".
        if (operand.empty()) {
            return Fail(std::string(row->name) + " needs the name of a .reg file");
        }
        options.file = operand;
    }
    // Only format demands the choice; secure-format never reads full.
    if (row->command == CliCommand::Format && !options.full) {
        return Fail("format needs --quick or --full");
    }
    return options;
}

// Fixed text, also returned by Help for a command with no case of its own.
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

// Help for one command. CliCommand::None, from "--help" or a bare "help", falls through to the
// general Usage text.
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
