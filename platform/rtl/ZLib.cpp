#include "platform/rtl/ZLib.h"

#include <zlib.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/Exceptions.h"

namespace kv {

int64_t MaxInflateSize = 268435456;

namespace {

constexpr size_t kChunk = 65536;

// Hands the next piece of input to the coder: sets data/size, size 0 at the end.
using Source = std::function<void(const uint8_t*& data, size_t& size)>;
// Takes the next piece of output.
using Sink = std::function<void(const uint8_t* data, int64_t size)>;

std::string ZMessage(const char* what, int code, const z_stream& zs) {
  if (zs.msg) return Format("%s error (%d: %s)", what, code, zs.msg);
  return Format("%s error (%d)", what, code);
}

// Starts a coding step: fetches the next input piece once the last one is
// used up (ended turns true at the end of the source) and empties buf for output.
void PrepareStep(z_stream& zs, const Source& source, bool& ended, std::vector<uint8_t>& buf) {
  if (zs.avail_in == 0 && !ended) {
    const uint8_t* data = nullptr;
    size_t size = 0;
    source(data, size);
    ended = size == 0;
    zs.next_in = const_cast<Bytef*>(data);
    zs.avail_in = static_cast<uInt>(size);
  }
  zs.next_out = buf.data();
  zs.avail_out = static_cast<uInt>(buf.size());
}

class Deflater {
public:
  explicit Deflater(int level) {
    int rc = deflateInit(&zs_, level);
    if (rc != Z_OK) throw ECompressionError(ZMessage("Compression", rc, zs_));
  }
  ~Deflater() { deflateEnd(&zs_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  void Run(const Source& source, TStream& out) {
    std::vector<uint8_t> buf(kChunk);
    bool ended = false;
    for (;;) {
      PrepareStep(zs_, source, ended, buf);
      int rc = deflate(&zs_, ended ? Z_FINISH : Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
        throw ECompressionError(ZMessage("Compression", rc, zs_));
      size_t produced = buf.size() - zs_.avail_out;
      if (produced) out.WriteBuffer(buf.data(), static_cast<int64_t>(produced));
      if (rc == Z_STREAM_END) return;
    }
  }

private:
  z_stream zs_{};
};

class Inflater {
public:
  Inflater() {
    int rc = inflateInit(&zs_);
    if (rc != Z_OK) throw EDecompressionError(ZMessage("Decompression", rc, zs_));
  }
  ~Inflater() { inflateEnd(&zs_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Output goes to the sink a chunk at a time, so memory stays bounded by
  // the chunk size whatever the stream announces or expands to.
  void Run(const Source& source, const Sink& sink, int64_t limit) {
    std::vector<uint8_t> buf(kChunk);
    bool ended = false;
    int64_t total = 0;
    for (;;) {
      PrepareStep(zs_, source, ended, buf);
      int rc = inflate(&zs_, Z_NO_FLUSH);
      auto produced = static_cast<int64_t>(buf.size() - zs_.avail_out);
      if (produced > 0) {
        if (produced > limit - total)
          throw EInflateLimitError(
              Format("Decompression error (output exceeds %lld bytes)", static_cast<long long>(limit)));
        sink(buf.data(), produced);
        total += produced;
      }
      if (rc == Z_STREAM_END) break;
      if (rc == Z_BUF_ERROR) {
        // No progress possible: only acceptable while more input may come.
        if (ended || zs_.avail_in > 0) throw EDecompressionError("Decompression error (unexpected end of data)");
        continue;
      }
      if (rc != Z_OK) throw EDecompressionError(ZMessage("Decompression", rc, zs_));
    }
    // The data must be exactly one stream.
    bool trailing = zs_.avail_in > 0;
    if (!trailing && !ended) {
      const uint8_t* data = nullptr;
      size_t size = 0;
      source(data, size);
      trailing = size > 0;
    }
    if (trailing) throw EDecompressionError("Decompression error (data after the end of the stream)");
  }

private:
  z_stream zs_{};
};

Source BufferSource(const void* data, size_t size) {
  auto p = static_cast<const uint8_t*>(data);
  // Pieces stay well below the range of zlib's 32-bit counters.
  return [p, size](const uint8_t*& d, size_t& n) mutable {
    n = std::min<size_t>(size, size_t{1} << 30);
    d = p;
    p += n;
    size -= n;
  };
}

Source StreamSource(TStream& in, std::vector<uint8_t>& buf) {
  buf.resize(kChunk);
  return [&in, &buf](const uint8_t*& d, size_t& n) {
    int64_t got = in.Read(buf.data(), static_cast<int64_t>(buf.size()));
    d = buf.data();
    n = got > 0 ? static_cast<size_t>(got) : 0;
  };
}

Sink StreamSink(TStream& out) {
  return [&out](const uint8_t* d, int64_t n) { out.WriteBuffer(d, n); };
}

Sink CountingSink(int64_t& total) {
  return [&total](const uint8_t*, int64_t n) { total += n; };
}

}  // namespace

void ZCompressBuffer(const void* data, size_t size, TStream& out, int level) {
  Deflater(level).Run(BufferSource(data, size), out);
}

void ZCompressStream(TStream& in, TStream& out, int level) {
  std::vector<uint8_t> buf;
  Deflater(level).Run(StreamSource(in, buf), out);
}

void ZDecompressBuffer(const void* data, size_t size, TStream& out, int64_t limit) {
  Inflater().Run(BufferSource(data, size), StreamSink(out), limit);
}

void ZDecompressStream(TStream& in, TStream& out, int64_t limit) {
  std::vector<uint8_t> buf;
  Inflater().Run(StreamSource(in, buf), StreamSink(out), limit);
}

int64_t ZInflatedSize(const void* data, size_t size, int64_t limit) {
  int64_t total = 0;
  Inflater().Run(BufferSource(data, size), CountingSink(total), limit);
  return total;
}

int64_t ZInflatedSize(TStream& in, int64_t limit) {
  const int64_t at = in.Position();
  std::vector<uint8_t> buf;
  int64_t total = 0;
  Inflater().Run(StreamSource(in, buf), CountingSink(total), limit);
  in.SetPosition(at);
  return total;
}

}  // namespace kv
