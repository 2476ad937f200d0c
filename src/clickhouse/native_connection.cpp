// The native TCP protocol: Hello, Query with the empty external-tables
// block, Data packets in both directions, and the server's packet stream.
#include <fmt/format.h>

#include "base/system.hpp"
#include "clickhouse/compression.hpp"
#include "clickhouse/connection.hpp"

namespace torvi::clickhouse {
namespace {

// Not thread-safe; see Connection.
class NativeConnection final : public Connection {
 public:
  // opts_ keeps a reference to options, so the ConnectionOptions must outlive the connection.
  // reader_ can read from *socket_ because socket_ is declared, and so initialized, before
  // reader_.
  NativeConnection(const ConnectionOptions& options, std::unique_ptr<Socket> socket)
      : opts_(options), socket_(std::move(socket)), reader_(*socket_) {}

  // Must run first, as OpenNativeConnection does: the ServerInfo kept in server_ gives the
  // effective revision that gates fields in every later Query, Progress and ProfileInfo packet.
  Status Handshake(const Context& ctx) {
    out_.clear();
    EncodeHello(out_, opts_.identity, opts_.database, opts_.user, opts_.password);
    if (auto st = Send(ctx, out_); !st) return st;
    // The reader keeps a pointer to a context that lives only for this call, so every method that
    // reads sets it again before its first read.
    reader_.SetContext(&ctx);
    auto info = ReadHello(reader_);
    if (!info) {
      broken_ = true;
      return Fail(info.error());
    }
    server_ = std::move(*info);
    return {};
  }

  // Writes a bare Ping type, then reads until Pong, consuming any Progress packets on the way. An
  // Exception or any other packet marks the connection broken.
  Status Ping(const Context& ctx) override {
    if (auto st = Ready(); !st) return st;
    out_.clear();
    PutVarUInt(out_, client_packet::kPing);
    if (auto st = Send(ctx, out_); !st) return st;
    reader_.SetContext(&ctx);
    for (;;) {
      auto type = ReadVarUInt(reader_);
      if (!type) return Broken(type.error());
      if (*type == server_packet::kPong) return {};
      if (*type == server_packet::kProgress) {
        if (auto st = SkipProgress(reader_, server_.effectiveRevision); !st)
          return Broken(st.error());
        continue;
      }
      if (*type == server_packet::kException) return Broken(ReadException(reader_));
      return Broken(Error(fmt::format("unexpected packet {} instead of Pong", *type)));
    }
  }

  // Sends one statement and reads up to EndOfStream, appending every Data block's rows to the
  // result.
  Result<QueryResult> Query(const Context& ctx, std::string_view sql) override {
    if (auto st = Ready(); !st) return std::unexpected(st.error());
    if (auto st = SendQuery(ctx, sql); !st) return std::unexpected(st.error());
    QueryResult result;
    if (auto st = ReadResponse(ctx, &result); !st) return std::unexpected(st.error());
    return result;
  }

  // The server answers an INSERT with a Data packet whose block is the table's header, and its
  // column names and types become the specs. Example: table t with columnList "(a, b)" sends
  // "INSERT INTO t (a, b) VALUES". From then on, inInsert_ makes Ready refuse Ping, Query and
  // BeginInsert until EndInsert.
  Result<std::vector<ColumnSpec>> BeginInsert(const Context& ctx, std::string_view table,
                                              std::string_view columnList) override {
    if (auto st = Ready(); !st) return std::unexpected(st.error());
    const std::string sql = fmt::format("INSERT INTO {} {} VALUES", table, columnList);
    if (auto st = SendQuery(ctx, sql); !st) return std::unexpected(st.error());
    for (;;) {
      auto type = ReadVarUInt(reader_);
      if (!type) return std::unexpected(Broken(type.error()).error());
      if (*type == server_packet::kData) {
        auto header = ReadData();
        if (!header) return std::unexpected(header.error());
        std::vector<ColumnSpec> specs;
        specs.reserve(header->columns.size());
        for (auto& c : header->columns) specs.push_back({std::move(c.name), std::move(c.type)});
        inInsert_ = true;
        return specs;
      }
      if (*type == server_packet::kException) {
        // A statement the server rejects before reading our empty
        // external-tables block leaves that block unread: the server then
        // fails the next packet on this connection. Start afresh.
        return std::unexpected(Broken(ReadException(reader_)).error());
      }
      // Progress, ProfileInfo and similar packets may arrive before the header; they are consumed
      // and the loop waits on.
      if (auto st = SkipOther(*type); !st) return std::unexpected(st.error());
    }
  }

  Status SendBlock(const Context& ctx, const InsertBlock& block) override {
    if (!inInsert_ || broken_) return Fail("no insert in progress");
    return SendData(ctx, &block);
  }

  // Sends the empty block that ends the insert, then reads the server's answer up to EndOfStream.
  Status EndInsert(const Context& ctx) override {
    if (!inInsert_ || broken_) return Fail("no insert in progress");
    if (auto st = SendData(ctx, nullptr); !st) return st;
    // Cleared before the answer is read, so a failure below leaves the connection broken rather
    // than still inside an insert.
    inInsert_ = false;
    auto st = ReadResponse(ctx, nullptr);
    // An exception in the middle of an insert may leave blocks of ours unread
    // on the server side: never reuse the stream after one.
    if (!st) broken_ = true;
    return st;
  }

  // Reusable only when no error broke it, no insert is open and the socket does not report itself
  // stale.
  bool Usable() const override { return !broken_ && !inInsert_ && !socket_->Stale(); }

 private:
  Status Ready() const {
    if (broken_) return Fail("connection is broken");
    if (inInsert_) return Fail("an insert is in progress on this connection");
    return {};
  }

  // broken_ is never cleared: once set, Ready refuses every later call and Usable returns false.
  Status Broken(Error e) {
    broken_ = true;
    return Fail(std::move(e));
  }

  // After a failed write the server may hold part of a packet, so the connection is marked broken.
  Status Send(const Context& ctx, std::string_view bytes) {
    if (auto st = socket_->WriteAll(ctx, bytes); !st) return Broken(st.error());
    return {};
  }

  // The query packet and the empty Data packet that ends the external tables go out together in
  // one write from out_. The local user and host names are looked up for each query.
  Status SendQuery(const Context& ctx, std::string_view sql) {
    out_.clear();
    const std::string osUser = LocalUserName();
    const std::string host = LocalHostName();
    EncodeQuery(out_, server_.effectiveRevision, opts_.identity, opts_.settings,
                {.queryId = "",
                 .sql = sql,
                 .compress = opts_.compress,
                 .osUser = osUser,
                 .hostname = host});
    AppendData(nullptr);  // no external tables
    reader_.SetContext(&ctx);
    return Send(ctx, out_);
  }

  // A Data packet with the block, or the empty block that ends a stream.
  void AppendData(const InsertBlock* block) {
    EncodeDataHeader(out_);
    // With compression, the block body is built in scratch_ and appended to out_ as LZ4 frames,
    // while the Data header before it stays uncompressed.
    std::string& body = opts_.compress ? scratch_ : out_;
    if (opts_.compress) scratch_.clear();
    if (block != nullptr) {
      block->Encode(body, true);
    } else {
      // The empty block is written as fixed bytes rather than through InsertBlock::Encode.
      body.append("\x01\x00\x02\xff\xff\xff\xff\x00\x00\x00", 10);
    }
    if (opts_.compress) AppendFrames(out_, scratch_, CompressionMethod::kLZ4);
  }

  Status SendData(const Context& ctx, const InsertBlock* block) {
    out_.clear();
    AppendData(block);
    reader_.SetContext(&ctx);
    return Send(ctx, out_);
  }

  // Reads a server Data packet after its type. The table name is skipped within a limit of 1 << 16
  // = 65536 bytes, then the block is read, through the frame decoder when compression is on. A
  // compressed block must end exactly at a frame end, and every failure marks the connection
  // broken.
  Result<ResultBlock> ReadData() {
    if (auto st = SkipString(reader_, 1u << 16); !st)
      return std::unexpected(Broken(st.error()).error());
    if (!opts_.compress) {
      auto b = ReadBlock(reader_, true);
      if (!b) return std::unexpected(Broken(b.error()).error());
      return b;
    }
    FrameSource frames(reader_);
    auto b = ReadBlock(frames, true);
    if (!b) return std::unexpected(Broken(b.error()).error());
    if (!frames.AtFrameEnd()) {
      return std::unexpected(Broken(Error("compressed frame runs past its block")).error());
    }
    return b;
  }

  // Packets that may come at any point of a response and carry nothing the
  // client needs; anything else means the stream is out of step.
  Status SkipOther(uint64_t type) {
    const uint64_t eff = server_.effectiveRevision;
    Status st;
    // Totals and Extremes are read like Data packets. Log and ProfileEvents blocks are read
    // straight from reader_, without the frame decoder, even with compression on. An unknown type
    // breaks the connection because its length is unknown.
    switch (type) {
      case server_packet::kProgress:
        st = SkipProgress(reader_, eff);
        break;
      case server_packet::kProfileInfo:
        st = SkipProfileInfo(reader_, eff);
        break;
      case server_packet::kTotals:
      case server_packet::kExtremes: {
        auto b = ReadData();
        if (!b) return std::unexpected(b.error());
        break;
      }
      case server_packet::kLog:
      case server_packet::kProfileEvents: {
        st = SkipString(reader_, 1u << 16);
        if (st) {
          auto b = ReadBlock(reader_, true);
          if (!b) st = std::unexpected(b.error());
        }
        break;
      }
      // TableColumns carries two strings, and both are skipped.
      case server_packet::kTableColumns:
        st = SkipString(reader_, 1u << 16);
        if (st) st = SkipString(reader_);
        break;
      default:
        return Broken(Error(fmt::format("unexpected packet {} from the server", type)));
    }
    if (!st) return Broken(st.error());
    return {};
  }

  // Reads until EndOfStream, collecting data blocks into result when given.
  Status ReadResponse(const Context& ctx, QueryResult* result) {
    reader_.SetContext(&ctx);
    for (;;) {
      auto type = ReadVarUInt(reader_);
      if (!type) return Broken(type.error());
      // EndInsert passes a null result, so Data blocks are read and discarded; other packet types
      // go through SkipOther.
      switch (*type) {
        case server_packet::kEndOfStream:
          return {};
        case server_packet::kException:
          // See BeginInsert: the connection may be out of step now.
          return Broken(ReadException(reader_));
        case server_packet::kData: {
          auto b = ReadData();
          if (!b) return std::unexpected(b.error());
          if (result != nullptr) AppendRows(*result, std::move(*b));
          break;
        }
        default:
          if (auto st = SkipOther(*type); !st) return st;
      }
    }
  }

  const ConnectionOptions& opts_;
  std::unique_ptr<Socket> socket_;
  SocketReader reader_;
  ServerInfo server_;
  // out_ is cleared and reused for each outgoing packet; scratch_ holds a block body before
  // compression.
  std::string out_;
  std::string scratch_;
  // inInsert_ is true only between a successful BeginInsert and the EndInsert that sends the final
  // empty block.
  bool broken_ = false;
  bool inInsert_ = false;
};

}  // namespace

// Dials within dialTimeout, then bounds the handshake with a second timeout of the same length
// derived from ctx, cancelled as soon as the handshake returns. Example: a dialTimeout of 10s
// allows up to 10s to connect and another 10s for Hello.
Result<std::unique_ptr<Connection>> OpenNativeConnection(const Context& ctx,
                                                         const ConnectionOptions& options) {
  auto socket = Socket::Dial(ctx, options.host, options.port, options.dialTimeout,
                             options.tls.get(), options.serverName);
  if (!socket) return std::unexpected(socket.error());
  auto conn = std::make_unique<NativeConnection>(options, std::move(*socket));
  auto [hctx, cancel] = Context::WithTimeout(ctx, options.dialTimeout);
  auto st = conn->Handshake(hctx);
  cancel();
  if (!st) return Fail("handshake", st.error());
  return std::unique_ptr<Connection>(std::move(conn));
}

}  // namespace torvi::clickhouse
