// Facts about the machine and the process that the platforms give in
// different ways.
#pragma once

#include <filesystem>
#include <string>

namespace torvi {

// The login name of the user running the process (USER on POSIX, USERNAME on
// Windows); empty when unknown.
std::string LocalUserName();

// This machine's host name; empty when unknown.
std::string LocalHostName();

// The folder holding the running executable; empty when unknown.
std::filesystem::path ExecutableDir();

// The system's text for an error code (errno on POSIX, GetLastError's and
// WSA codes on Windows) as one line without a closing full stop; empty when
// the system has none.
std::string SystemErrorText(int code);

}  // namespace torvi
