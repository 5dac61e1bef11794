// The console: the standard streams kept in their places, the console's modes, the terminal's
// width and the command line in UTF-8. console_posix.cpp and console_win.cpp.
#pragma once

// Makes sure descriptors 0, 1 and 2 are open, so that no file the tool opens takes one of
// their places; one that was closed stays unusable (reads and writes on it fail).
void guard_standard_streams();

// Prepares the console: text mode for the output, the standard input in binary.
void console_setup();

// Columns of the terminal on the standard output, or 0 when it is no terminal.
int terminal_width();

// The command line's arguments in UTF-8 (on Windows, from the wide command line, so that any
// path can be named); argv itself elsewhere.
char** utf8_arguments(int argc, char** argv);
