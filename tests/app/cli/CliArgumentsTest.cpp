/*
 * Checks CliArguments::Parse against two tables. Accepted command lines each come with a check
 * that inspects the parsed CliOptions. Rejected lines must fail with a one-line error that
 * contains a given phrase. Parse's result converts to true when it holds options and otherwise
 * carries an error string. A last test requires each listed command's help to name its own usage.
 */
#include "app/cli/CliArguments.h"

#include <gtest/gtest.h>

namespace {

// The check is a plain function pointer, so each case's lambda must capture nothing to convert to
// it.
struct GoodCase {
    const char* name;
    std::vector<std::string> args;
    void (*check)(const CliOptions&);
};

TEST(CliArguments, ParsesEachCommandAndItsOptions) {
    const GoodCase cases[] = {
        {"lower-case drive, every wipe option",
         {"wipe-free-space", "d:", "--method", "2", "--buffer-kb=1024", "--cache", "--on-error",
          "skip", "--yes"},
         [](const CliOptions& o) {
             EXPECT_EQ(o.command, CliCommand::WipeFreeSpace);
             // The lower-case "d:" comes back as the upper-case letter 'D'.
             EXPECT_EQ(o.drive, 'D');
             EXPECT_EQ(o.method, 2);
             EXPECT_EQ(o.bufferKb, 1024);
             EXPECT_TRUE(o.cache);
             EXPECT_EQ(o.onError, OnErrorPolicy::Skip);
             EXPECT_TRUE(o.yes);
         }},
        {"defaults stay unset so the settings apply",
         {"wipe-free-space", "E"},
         [](const CliOptions& o) {
             EXPECT_EQ(o.drive, 'E');
             // None of these is given on the command line, so each must read as unset and leave
             // the stored settings to apply.
             EXPECT_FALSE(o.method);
             EXPECT_FALSE(o.bufferKb);
             EXPECT_FALSE(o.onError);
             EXPECT_FALSE(o.cache);
             EXPECT_FALSE(o.yes);
         }},
        {"format with file system and an empty label",
         {"format", "V:\\", "--full", "--fs", "vfat", "--label="},
         [](const CliOptions& o) {
             // A trailing backslash after the colon, as in "V:\", still yields the letter 'V'.
             EXPECT_EQ(o.drive, 'V');
             EXPECT_EQ(o.full, true);
             EXPECT_EQ(o.fileSystem, "vfat");
             // "--label=" gives a label that is present but empty, which differs from giving no
             // label at all.
             ASSERT_TRUE(o.label);
             EXPECT_EQ(*o.label, "");
         }},
        {"quick given twice is fine",
         {"format", "V:", "--quick", "--quick"},
         [](const CliOptions& o) { EXPECT_EQ(o.full, false); }},
        {"options before the drive",
         {"secure-format", "--method", "0", "--yes", "V:"},
         [](const CliOptions& o) {
             // Options may come before the drive word; "--method 0" is kept as 0, not treated as
             // absent.
             EXPECT_EQ(o.drive, 'V');
             EXPECT_EQ(o.method, 0);
         }},
        {"file name after --",
         {"import-reg", "--", "-odd.reg"},
         [](const CliOptions& o) {
             EXPECT_EQ(o.command, CliCommand::ImportReg);
             // After "--", a word starting with '-' is taken as the file name rather than an
             // option.
             EXPECT_EQ(o.file, "-odd.reg");
         }},
        {"help of a command needs no drive",
         {"format", "--help"},
         [](const CliOptions& o) {
             EXPECT_TRUE(o.help);
             EXPECT_EQ(o.command, CliCommand::Format);
         }},
        {"audit: --find repeated, in order, with the report",
         {"audit", "--find", "a.odt", "W:", "--find=b.pdf", "--report", "audit.json"},
         [](const CliOptions& o) {
             EXPECT_EQ(o.command, CliCommand::Audit);
             EXPECT_EQ(o.drive, 'W');
             // Both the spaced and the '=' forms of --find add to one list in the order given,
             // around the drive word.
             EXPECT_EQ(o.find, (std::vector<std::string>{"a.odt", "b.pdf"}));
             EXPECT_EQ(o.report, "audit.json");
         }},
        {"help COMMAND",
         {"help", "methods"},
         [](const CliOptions& o) {
             // "help methods" sets help and selects the named command, not a help command of its
             // own.
             EXPECT_TRUE(o.help);
             EXPECT_EQ(o.command, CliCommand::Methods);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = CliArguments::Parse(c.args);
        // ASSERT returns from the whole test, so the first failing case stops the remaining cases
        // from running.
        ASSERT_TRUE(parsed) << parsed.error();
        c.check(*parsed);
    }
}

TEST(CliArguments, RejectsBadInputWithOneLineNamingTheProblem) {
    struct BadCase {
        std::vector<std::string> args;
        const char* mentions;
    };
    // Each phrase need only appear somewhere in the error. For example, both "--buffer-kb 3" and
    // "--buffer-kb 2048" must echo the rejected value.
    const BadCase cases[] = {
        {{}, "no command"},
        {{"shred", "D:"}, "'shred'"},
        {{"wipe-free-space"}, "drive letter"},
        {{"wipe-free-space", "12"}, "'12'"},
        {{"wipe-free-space", "D:", "E:"}, "'E:'"},
        {{"wipe-free-space", "D:", "--method"}, "--method needs a value"},
        {{"wipe-free-space", "D:", "--method", "-1"}, "'-1'"},
        {{"wipe-free-space", "D:", "--method", "2x"}, "'2x'"},
        {{"wipe-free-space", "D:", "--buffer-kb", "3"}, "--buffer-kb 3"},
        {{"wipe-free-space", "D:", "--buffer-kb", "2048"}, "--buffer-kb 2048"},
        {{"wipe-free-space", "D:", "--on-error", "maybe"}, "'maybe'"},
        {{"wipe-free-space", "D:", "--fs", "ext4"}, "'--fs'"},
        {{"wipe-free-space", "D:", "--cache=yes"}, "takes no value"},
        {{"wipe-free-space", "D:", "-y"}, "'-y'"},
        {{"format", "D:"}, "--quick or --full"},
        {{"format", "D:", "--quick", "--full"}, "one of --quick and --full"},
        {{"format", "D:", "--quick", "--fs="}, "file system name"},
        {{"format", "D:", "--quick", "--method", "1"}, "'--method'"},
        {{"import-reg"}, ".reg file"},
        {{"audit", "D:", "--find="}, "--find needs a file name"},
        {{"audit", "D:", "--method", "0"}, "'--method'"},
        {{"drives", "D:"}, "'D:'"},
        {{"help", "shred"}, "'shred'"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) {
            joined += a + " ";
        }
        SCOPED_TRACE(joined);
        const auto parsed = CliArguments::Parse(c.args);
        ASSERT_FALSE(parsed);
        EXPECT_NE(parsed.error().find(c.mentions), std::string::npos) << parsed.error();
        // A newline anywhere in the error would break the one-line rule.
        EXPECT_EQ(parsed.error().find('\n'), std::string::npos);
    }
}

TEST(CliArguments, EveryCommandHasItsOwnHelp) {
    for (auto command : {CliCommand::Drives, CliCommand::Methods, CliCommand::WipeFreeSpace,
                         CliCommand::Format, CliCommand::SecureFormat, CliCommand::ImportReg}) {
        std::string help = CliArguments::Help(command);
        // For Format, the help text must contain "voidmark-cli format", built from CommandName
        // rather than written out.
        EXPECT_NE(help.find(std::string("voidmark-cli ") + CliArguments::CommandName(command)),
                  std::string::npos)
            << help;
    }
}

} // namespace
