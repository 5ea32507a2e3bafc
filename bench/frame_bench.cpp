// Message-frame figures beside their baselines, measured in one run:
//  - encode plus decode of a 10-item request (goal: under 2 us together);
//  - a list carrying a 1 MiB stream item against memcpy of the same bytes (goal: within 3x);
//  - compression of a body at each level against zlib called directly.
#include <benchmark/benchmark.h>

#include "bench/BenchSummary.h"
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/MessageList.h"
#include "platform/rtl/ZLib.h"

using namespace kv;

namespace {

// These ten writes are the 10 items that the benchmark's name and the summary line speak of, so
// the count has to stay at ten when an item is swapped.
void FillRequest(TmList& l) {
  l.WriteInteger("ID", 1234);
  l.WriteString("TYPE", "QUERY");
  l.WriteString("SQL", "select OrderNo, CustNo, SaleDate from orders where CustNo = :CustNo");
  l.WriteInteger("READCOUNT", 100);
  l.WriteInteger("PAGE", 1);
  l.WriteInteger("OBJECTID", 77);
  l.WriteBoolean("UPDATEONCHANGE", false);
  l.WriteBoolean("BLOB", true);
  l.WriteString("FILTER", "");
  l.WriteInt64("STAMP", 1700000000000LL);
}

// Appends whole rows until the size is reached or passed, then cuts the last one, so the result is
// exactly size bytes. Nothing is random: equal sizes give equal bytes, so both compressors work on
// the same input.
std::string TextBody(size_t size) {
  std::string s;
  s.reserve(size);
  char line[96];
  for (int row = 0; s.size() < size; ++row) {
    // Row 100 becomes 11100, Customer 3, the fixed date and 91900.25, since 100 % 97 is 3 and
    // 791900 % 100000 is 91900. A 1 MiB body takes under 30,000 rows, which keeps row * 7919 well
    // within an int.
    int n = std::snprintf(line, sizeof line, "1%d\tCustomer %d\t2026-12-17\t%d.25\n", 1000 + row, row % 97,
                          (row * 7919) % 100000);
    s.append(line, static_cast<size_t>(n));
  }
  s.resize(size);
  return s;
}

// One frame written into a reused stream and read back.
bool EncodeDecode(TmList& list, TMemoryStream& frame, TmList& received) {
  // Emptying the reused stream keeps a longer earlier frame from leaving its tail behind this one.
  frame.SetSize(0);
  frame.SetPosition(0);
  list.SaveToStream(frame);
  // Writing leaves the position at the frame's end; the read must start from its first byte.
  frame.SetPosition(0);
  return received.LoadFromStream(frame);
}

void BM_Request10_EncodeDecode(benchmark::State& state) {
  TmList request, received;
  FillRequest(request);
  TMemoryStream frame;
  for (auto _ : state) benchmark::DoNotOptimize(EncodeDecode(request, frame, received));
}
BENCHMARK(BM_Request10_EncodeDecode);

constexpr size_t kMiB = 1 << 20;

void BM_StreamItem1MiB_EncodeDecode(benchmark::State& state) {
  std::vector<char> bytes(kMiB, 'x');
  TMemoryStream item;
  item.WriteBuffer(bytes.data(), kMiB);
  TmList list, received;
  list.WriteStream("DATA", &item);
  TMemoryStream frame;
  for (auto _ : state) benchmark::DoNotOptimize(EncodeDecode(list, frame, received));
  // The payload is counted once per iteration although it is both written and read, so the rate
  // compares directly with the single copy of the memcpy baseline.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMiB));
}
BENCHMARK(BM_StreamItem1MiB_EncodeDecode);

void BM_Baseline_Memcpy1MiB(benchmark::State& state) {
  std::vector<char> src(kMiB, 'x'), dst(kMiB);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kMiB);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMiB));
}
BENCHMARK(BM_Baseline_Memcpy1MiB);

void BM_Compress(benchmark::State& state) {
  int level = static_cast<int>(state.range(0));
  std::string body = TextBody(kMiB);
  TMemoryStream out;
  for (auto _ : state) {
    out.SetSize(0);
    out.SetPosition(0);
    ZCompressBuffer(body.data(), body.size(), out, level);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
  // Original size over compressed size: 4 would mean 1 MiB shrunk to 256 KiB. The stream is
  // emptied in each pass, so it holds one result here.
  state.counters["ratio"] = double(body.size()) / double(out.Size());
}
BENCHMARK(BM_Compress)->Arg(1)->Arg(6)->Arg(9);

void BM_Baseline_ZlibCompress2(benchmark::State& state) {
  int level = static_cast<int>(state.range(0));
  std::string body = TextBody(kMiB);
  std::vector<Bytef> out(compressBound(body.size()));
  for (auto _ : state) {
    // compress2 takes the buffer's capacity in n and returns the compressed length in it. Without
    // this reset the next pass would be offered only the last result's length as room.
    uLongf n = out.size();
    compress2(out.data(), &n, reinterpret_cast<const Bytef*>(body.data()), body.size(), level);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_Baseline_ZlibCompress2)->Arg(1)->Arg(6)->Arg(9);

void BM_CompressedFrame_EncodeDecode(benchmark::State& state) {
  std::string body = TextBody(kMiB);
  TmList list, received;
  list.Compress = true;
  list.WriteString("DATA", body);
  TMemoryStream frame;
  for (auto _ : state) benchmark::DoNotOptimize(EncodeDecode(list, frame, received));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_CompressedFrame_EncodeDecode);

}  // namespace

int main(int argc, char** argv) {
  auto t = kvbench::RunBenchmarks(argc, argv);
  std::printf("\nSummary (same run)\n");
  // Times are looked up only after count finds the name, because a run may leave benchmarks out
  // and operator[] would insert a zero.
  if (t.count("BM_Request10_EncodeDecode"))
    std::printf("  10-item request encode+decode: %.0f ns (goal < 2000 ns)\n", t["BM_Request10_EncodeDecode"]);
  if (t.count("BM_StreamItem1MiB_EncodeDecode") && t.count("BM_Baseline_Memcpy1MiB"))
    std::printf("  1 MiB stream item encode+decode: %.0f us; memcpy: %.0f us; ratio %.2fx (goal <= 3x)\n",
                t["BM_StreamItem1MiB_EncodeDecode"] / 1000, t["BM_Baseline_Memcpy1MiB"] / 1000,
                t["BM_StreamItem1MiB_EncodeDecode"] / t["BM_Baseline_Memcpy1MiB"]);
  for (int level : {1, 6, 9}) {
    std::string ours = "BM_Compress/" + std::to_string(level);
    std::string base = "BM_Baseline_ZlibCompress2/" + std::to_string(level);
    // 1048.576 is 1 MiB in thousands of bytes and the divisor is milliseconds, which yields MB/s:
    // 20,000,000 ns gives 1048.576 / 20, about 52.4.
    if (t.count(ours) && t.count(base))
      std::printf("  compress 1 MiB at level %d: %.1f MB/s; zlib directly: %.1f MB/s\n", level,
                  1048.576 / (t[ours] / 1e6), 1048.576 / (t[base] / 1e6));
  }
  benchmark::Shutdown();
  return 0;
}
