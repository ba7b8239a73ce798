// The terminal as a headless front end needs it: whether a standard stream is a terminal,
// its width, line input that a stop signal interrupts, and SIGINT/SIGTERM/SIGHUP turned into
// a stop request that the program polls.
#pragma once

#include <string>

enum class ConsoleStream { Input = 0, Output = 1, Error = 2 };

bool IsTerminal(ConsoleStream stream);
// Columns of the terminal on standard error; 80 when unknown.
int TerminalColumns();

// From now on SIGINT, SIGTERM and SIGHUP only record that they arrived; the program polls
// StopSignalReceived() and ends in its own time (deleting what it made). Broken pipes are
// ignored as well.
void InstallStopSignalHandlers();
// A reader that went away (`| head -1`) fails later writes to that stream instead of
// killing the program in the middle of a wipe.
void IgnoreBrokenPipes();
// The number of the last stop signal, 0 if none arrived.
int StopSignalReceived();
void ResetStopSignal();

// Reads one line from standard input without its line end. False at end of input, on a
// read error, or when a stop signal arrived while waiting.
bool ReadConsoleLine(std::string& line);
