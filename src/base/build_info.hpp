// What this build of the program can do, for -version, -h and the checks
// that refuse a feature the build left out.
#pragma once

#include <string_view>

#ifndef TORVI_HAVE_TLS
#define TORVI_HAVE_TLS 1
#endif
#ifndef TORVI_TLS_LIBRARY
#define TORVI_TLS_LIBRARY ""
#endif

namespace torvi {

// TLS towards ClickHouse and NATS needs OpenSSL (or LibreSSL, its API), which
// a build may go without.
inline constexpr bool kHaveTls = TORVI_HAVE_TLS != 0;
// The TLS library built in, as -version names it ("LibreSSL 4.3.2").
inline constexpr std::string_view kTlsLibrary = TORVI_TLS_LIBRARY;

// The reason a TLS feature is refused in a build without it.
inline constexpr std::string_view kNoTlsCause =
    "this build has no TLS support (built without OpenSSL)";

// What -version adds, and -h ends with, in a build without TLS.
inline constexpr std::string_view kNoTlsVersion = " (no TLS: built without OpenSSL)";
inline constexpr std::string_view kNoTlsHelp =
    "This build has no TLS support (built without OpenSSL): https:// addresses, "
    "-clickhouse.secure and tls:// NATS URLs are refused at start-up.";

}  // namespace torvi
