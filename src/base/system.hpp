// Facts about the machine and the process that the platforms give in
// different ways.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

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

// The certificates the system trusts that a TLS library does not read by
// itself, DER-encoded: on Windows those of the ROOT and CA stores (the
// machine's and the user's); elsewhere none (OpenSSL reads the system's
// files).
std::vector<std::string> SystemTrustedCertificates();

// The user's Documents folder (Windows: the known folder, wherever it was
// moved; elsewhere XDG_DOCUMENTS_DIR, else HOME/Documents); empty when
// unknown.
std::filesystem::path DocumentsDir();

// The simulator's own telemetry folder (Documents\iRacing\telemetry, where
// the Documents folder is, moved or not); empty where there is none.
std::filesystem::path SimulatorTelemetryDir();

}  // namespace torvi
