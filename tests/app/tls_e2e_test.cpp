// The built program over TLS to real servers with certificates made here:
// Debian's clickhouse-server (native TLS and HTTPS) and a nats-server that
// speaks only TLS. A CA given with -clickhouse.ca-file / -nats.ca-file is
// trusted and every frame arrives; another CA's certificate, or a
// certificate for another host, is refused with one line that says which
// check failed and what to do, and the other output runs on.
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "../clickhouse/old_telemetry_table.hpp"
#include "../clickhouse/test_server.hpp"
#include "../nats/nats_test_support.hpp"
#include "clickhouse/client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace torvi {
namespace {

using namespace std::chrono_literals;
using testing::Process;

const std::string kBinary = std::string(TORVI_BINARY_DIR) + "/torvi-client";
const std::string kSample = std::string(TORVI_SOURCE_DIR) + "/samples/demo.ibt";

// True only when the shell command exits with status 0.
bool Sh(const std::string& command) { return std::system(command.c_str()) == 0; }

// A CA, a second CA nobody configures, and a server certificate for the
// address 127.0.0.1 only (so "localhost" is another host) signed by the first.
struct Certificates {
  explicit Certificates(const testing::TempDir& dir)
      : ca(dir.File("ca.pem")),
        otherCa(dir.File("other-ca.pem")),
        cert(dir.File("server.crt")),
        key(dir.File("server.key")) {
    const std::string d = dir.Path().string();
    ok = Sh("cd '" + d +
            "' && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=torvi tls test CA' "
            "-keyout ca.key -out ca.pem 2>/dev/null"
            " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=torvi other CA' "
            "-keyout other-ca.key -out other-ca.pem 2>/dev/null"
            " && openssl req -newkey rsa:2048 -nodes -subj '/CN=torvi tls test server' "
            "-keyout server.key -out server.csr 2>/dev/null"
            " && printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext"
            " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
            "-days 2 -extfile san.ext -out server.crt 2>/dev/null");
  }
  bool ok = false;
  std::string ca, otherCa, cert, key;
};

// The messages a stream holds, asked over TLS.
int64_t StreamMessages(int port, const std::string& ca, const std::string& stream) {
  // Returns -1 when the TLS connection or JetStream context cannot be set up. It returns 0 when
  // the stream's info cannot be fetched, as for a stream the refused output never made, and
  // otherwise the stream's message count. All four handles are released at the end, whichever step
  // stopped.
  natsOptions* opts = nullptr;
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  jsStreamInfo* si = nullptr;
  int64_t n = -1;
  const std::string url = "tls://127.0.0.1:" + std::to_string(port);
  if (natsOptions_Create(&opts) == NATS_OK && natsOptions_SetURL(opts, url.c_str()) == NATS_OK &&
      natsOptions_SetSecure(opts, true) == NATS_OK &&
      natsOptions_LoadCATrustedCertificates(opts, ca.c_str()) == NATS_OK &&
      natsConnection_Connect(&nc, opts) == NATS_OK &&
      natsConnection_JetStream(&js, nc, nullptr) == NATS_OK) {
    if (js_GetStreamInfo(&si, js, stream.c_str(), nullptr, nullptr) == NATS_OK && si) {
      n = static_cast<int64_t>(si->State.Msgs);
    } else {
      n = 0;
    }
  }
  jsStreamInfo_Destroy(si);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  natsOptions_Destroy(opts);
  return n;
}

class TlsE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Shared by every test in the suite: certificates, then the ClickHouse server, then NATS. The
    // certificate paths go into the environment before the ClickHouse test server is created.
    dir_ = new testing::TempDir();
    certs_ = new Certificates(*dir_);
    ASSERT_TRUE(certs_->ok) << "openssl could not make the test certificates";
    ::setenv("CLICKHOUSE_TLS_CERT", certs_->cert.c_str(), 1);
    ::setenv("CLICKHOUSE_TLS_KEY", certs_->key.c_str(), 1);
    ::setenv("CLICKHOUSE_TLS_CA", certs_->ca.c_str(), 1);
    clickhouse_ = new clickhouse::testing::TestServer();
    ASSERT_TRUE(clickhouse_->ok()) << clickhouse_->log();
    const std::string conf = dir_->File("nats-tls.conf");
    // The NATS config has only a tls block pointing at the server certificate and key.
    std::ofstream(conf) << "tls {\n  cert_file: \"" << certs_->cert << "\"\n  key_file: \""
                        << certs_->key << "\"\n}\n";
    nats_ = new nats::testing::TestServer(conf);
    // An empty start error means the NATS server came up.
    ASSERT_EQ(nats_->StartError(), "");
  }
  static void TearDownTestSuite() {
    // Servers are deleted before the directory that holds their certificates and config.
    delete nats_;
    delete clickhouse_;
    delete certs_;
    delete dir_;
  }

  // A table in the server's own types for each run.
  static std::string NewTable(const std::string& name) {
    // This plain native-protocol connection is separate from the TLS paths under test. It creates
    // one table per test case name, so rows from different cases never mix.
    clickhouse::Options o;
    o.address = clickhouse_->Address(clickhouse_->native());
    auto admin = std::move(*clickhouse::Client::Open(o));
    auto ctx = Context::WithTimeout(Context::Background(), 30s).first;
    EXPECT_TRUE(
        admin->Exec(ctx, clickhouse::testing::OldTelemetryTableSQL("default." + name)).has_value());
    return name;
  }
  static int64_t Rows(const std::string& table) {
    clickhouse::Options o;
    o.address = clickhouse_->Address(clickhouse_->native());
    auto admin = std::move(*clickhouse::Client::Open(o));
    auto ctx = Context::WithTimeout(Context::Background(), 30s).first;
    auto r = admin->Query(ctx, "SELECT count() FROM default." + table);
    // A failed query or an unexpected shape gives -1, which is kept apart from a legitimate count
    // of 0.
    if (!r || r->rows != 1) return -1;
    return std::atoll(r->columns[0].values[0].c_str());
  }

  // The sample replayed once, unpaced, into both outputs; the run's
  // standard error once it has ended by itself.
  std::string Run(const std::string& name, std::vector<std::string> extra) {
    // The sample is replayed once without pacing, so the run ends by itself. The table and the
    // NATS stream and subject all take the case name.
    std::vector<std::string> args = {kBinary,
                                     "-tui=false",
                                     "-replay.file=" + kSample,
                                     "-replay.loop=false",
                                     "-replay.unpaced",
                                     "-metrics.enabled=false",
                                     "-log.interval=1h",
                                     "-clickhouse.table=" + NewTable(name),
                                     "-nats.enabled",
                                     "-nats.stream=" + name,
                                     "-nats.subject=tls." + name};
    args.insert(args.end(), extra.begin(), extra.end());
    // SSL_CERT_FILE points at a missing file so OpenSSL's default trust file gives nothing. Only
    // the CA passed with the -ca-file flags can make a certificate trusted, and the narrow PATH
    // and UTC zone keep the run's environment fixed.
    Process p(std::move(args), {"PATH=/usr/bin:/bin", "TZ=UTC", "SSL_CERT_FILE=/nonexistent"},
              dir_->Path().string());
    // Exit status 0 is expected even when one output was refused, since the other output carries
    // on.
    const auto status = p.Wait(180s);
    EXPECT_EQ(status, 0) << p.Stderr();
    const std::string err = p.Stderr();
    // The sample holds 12624 frames; every row and message count below is checked against that
    // number.
    EXPECT_NE(err.find("[Reader] End of replay file reached (12624 frames)"), std::string::npos)
        << err;
    return err;
  }
  // The default host matches the certificate's IP entry; passing "localhost" makes the host check
  // fail.
  static std::string NativeTls(const std::string& host = "127.0.0.1") {
    return host + ":" + std::to_string(clickhouse_->nativeTls());
  }
  static std::string Https(const std::string& host = "127.0.0.1") {
    return "https://" + host + ":" + std::to_string(clickhouse_->https());
  }
  static std::string NatsTls(const std::string& host = "127.0.0.1") {
    return "tls://" + host + ":" + std::to_string(nats_->Port());
  }

  static testing::TempDir* dir_;
  static Certificates* certs_;
  static clickhouse::testing::TestServer* clickhouse_;
  static nats::testing::TestServer* nats_;
};
testing::TempDir* TlsE2ETest::dir_ = nullptr;
Certificates* TlsE2ETest::certs_ = nullptr;
clickhouse::testing::TestServer* TlsE2ETest::clickhouse_ = nullptr;
nats::testing::TestServer* TlsE2ETest::nats_ = nullptr;

// With the CA file, over native TLS and over HTTPS: every frame is a row
// and a message.
TEST_F(TlsE2ETest, TheGivenCAIsTrustedOverEachProtocol) {
  const struct {
    std::string name;
    std::vector<std::string> clickhouse;
  } cases[] = {
      {"tls_native", {"-clickhouse.addr=" + NativeTls(), "-clickhouse.secure"}},
      {"tls_https", {"-clickhouse.addr=" + Https()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.clickhouse;
    // One CA serves both outputs, since the same CA signed the one server certificate both servers
    // use.
    args.insert(args.end(), {"-clickhouse.ca-file=" + certs_->ca, "-nats.url=" + NatsTls(),
                             "-nats.ca-file=" + certs_->ca});
    const std::string err = Run(c.name, args);
    EXPECT_EQ(Rows(c.name), 12624) << err;
    EXPECT_EQ(StreamMessages(nats_->Port(), certs_->ca, c.name), 12624) << err;
    // On success the word "certificate" must not appear in the error output at all.
    EXPECT_EQ(err.find("certificate"), std::string::npos) << err;
  }
}

// Another CA's certificate, and a certificate for another host: one line for
// the output that checks it, naming the check and what to do; the other
// output stores every frame.
TEST_F(TlsE2ETest, AFailedCheckEndsThatOutputWithOneLineAndTheOtherRunsOn) {
  const struct {
    std::string name;
    std::vector<std::string> args;
    bool clickhouseRefused;  // else NATS is
    std::string line;        // what the one line says
  } cases[] = {
      {"wrong_ca_native",
       {"-clickhouse.addr=" + NativeTls(), "-clickhouse.secure",
        "-clickhouse.ca-file=" + certs_->otherCa, "-nats.url=" + NatsTls(),
        "-nats.ca-file=" + certs_->ca},
       true,
       "give the CA's certificate with -clickhouse.ca-file"},
      {"wrong_ca_https",
       {"-clickhouse.addr=" + Https(), "-clickhouse.ca-file=" + certs_->otherCa,
        "-nats.url=" + NatsTls(), "-nats.ca-file=" + certs_->ca},
       true,
       "give the CA's certificate with -clickhouse.ca-file"},
      {"wrong_ca_nats",
       {"-clickhouse.addr=" + NativeTls(), "-clickhouse.secure",
        "-clickhouse.ca-file=" + certs_->ca, "-nats.url=" + NatsTls(),
        "-nats.ca-file=" + certs_->otherCa},
       false,
       "give the CA's certificate with -nats.ca-file"},
      {"wrong_host_native",
       {"-clickhouse.addr=" + NativeTls("localhost"), "-clickhouse.secure",
        "-clickhouse.ca-file=" + certs_->ca, "-nats.url=" + NatsTls(),
        "-nats.ca-file=" + certs_->ca},
       true,
       "the server's certificate is not for localhost"},
      {"wrong_host_https",
       {"-clickhouse.addr=" + Https("localhost"), "-clickhouse.ca-file=" + certs_->ca,
        "-nats.url=" + NatsTls(), "-nats.ca-file=" + certs_->ca},
       true,
       "the server's certificate is not for localhost"},
      {"wrong_host_nats",
       {"-clickhouse.addr=" + NativeTls(), "-clickhouse.secure",
        "-clickhouse.ca-file=" + certs_->ca, "-nats.url=" + NatsTls("localhost"),
        "-nats.ca-file=" + certs_->ca},
       false,
       "the server's certificate is not for localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string err = Run(c.name, c.args);
    // The failure is reported exactly once, together with exactly one hint line for the case.
    EXPECT_EQ(testing::CountOf(err, "certificate verify failed"), 1u) << err;
    EXPECT_EQ(testing::CountOf(err, c.line), 1u) << err;
    const std::string output = c.clickhouseRefused ? "[ClickHouse] " : "[NATS] ";
    // The output's tag, "[ClickHouse] " or "[NATS] ", is searched backwards from the failure text.
    // It must therefore appear somewhere before that text.
    const size_t at = err.find("certificate verify failed");
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(err.rfind(output, at), std::string::npos) << err;
    // The refused side stores nothing. NewTable made the table beforehand, so ClickHouse reads 0
    // rather than -1. The NATS stream is never created, so StreamMessages returns 0 from its
    // fallback branch. The other side holds all 12624 frames.
    EXPECT_EQ(Rows(c.name), c.clickhouseRefused ? 0 : 12624) << err;
    EXPECT_EQ(StreamMessages(nats_->Port(), certs_->ca, c.name), c.clickhouseRefused ? 12624 : 0)
        << err;
  }
}

}  // namespace
}  // namespace torvi
