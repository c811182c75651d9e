// The first-run setup: a console question-and-answer dialogue that stores
// the server's address and port, marks the server as set up and may add one
// handheld by address (which also wakes it). Runs on the main thread during
// start-up, before anything listens and before the event loop exists.
// Console input and output are streams, so a test can drive the dialogue.
#pragma once

#include "core/stoppable_threads.h"

#include <filesystem>
#include <iosfwd>
#include <stdexcept>
#include <string>

namespace hs {

// Thrown when console input ends while a question waits for its answer;
// the message explaining it has already been printed.
struct SetupInputEnded : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Changes the working directory to the base directory for the rest of the
// run and creates the folders "log" and "backup" there when missing.
// Throws when a folder cannot be created.
void check_dirs();

// Gives SETTINGS a `server` record and a `server.connection` record
// {ip: "", port: ""} where they are absent or empty.
void check_struct();

// The dialogue itself (check_struct first). At the end of input it prints
// why on `out` and throws SetupInputEnded, which ends start-up with an
// error; what it saved before that stays saved. A handheld added is woken
// in `wakeups`.
void quick_setup(std::istream& in, std::ostream& out, StoppableThreads& wakeups);

// Whether standard input is a console the dialogue could be answered on:
// false for /dev/null (a service's input) or no input at all, where every
// question would meet the end of input at once. A pipe or a file counts:
// its lines are the answers.
bool console_can_answer();

// Whether the run state file says the first-run dialogue was done. Read
// quietly, before the start-up load: a missing or broken file is "no".
bool marked_set_up(const std::filesystem::path& state_file);

// The one line a start without set-up and without a console prints instead
// of the dialogue, naming the folder to run the first start in.
std::string first_start_needs_a_console(const std::string& folder);

// Answers the dialogue accepts: an IPv4 or IPv6 address; a port of digits
// only whose value lies in 0 to 65535.
bool valid_ip(const std::string& text);
bool valid_port(const std::string& text);

}  // namespace hs
