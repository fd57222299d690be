// In-process costs: building and exporting the filter, checking a request,
// cutting and encoding frames, Base64, the relay's handlers.
#include <string>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "frame/frame.h"
#include "policy/seccomp_build.h"
#include "relay/relay.h"

namespace {

using namespace ostrel::kernel::run_frame;
using ostrel::runner::SeccompFilter;

// The filter object is constructed and destroyed inside the loop, so both count in the time along
// with the build.
void BM_BuildFilter(benchmark::State& state) {
    for (auto _ : state) {
        SeccompFilter f;
        benchmark::DoNotOptimize(ostrel::runner::build_seccomp_filter(f));
    }
}
BENCHMARK(BM_BuildFilter)->Unit(benchmark::kMicrosecond);

void BM_BuildAndExportFilter(benchmark::State& state) {
    // Opened once, outside the timed loop. Writes to /dev/null are discarded, so the figure holds
    // the export and its write calls but no storage or pipe reader.
    int const devnull = ::open("/dev/null", O_WRONLY);
    for (auto _ : state) {
        SeccompFilter f;
        ostrel::runner::build_seccomp_filter(f);
        benchmark::DoNotOptimize(seccomp_export_bpf(f.ctx, devnull));
    }
    ::close(devnull);
}
BENCHMARK(BM_BuildAndExportFilter)->Unit(benchmark::kMicrosecond);

// Encoded once, before main, so no benchmark pays for it. The two long strings alone make 22,000
// bytes.
std::string const request_frame = encode({{"argv", {"/usr/bin/python3", "-c", std::string(2000, 'x')}},
                                          {"timeout_s", 10},
                                          {"tools", true},
                                          {"stub_python", std::string(20000, 's')}});

void BM_ParseAndCheckRequest(benchmark::State& state) {
    for (auto _ : state) {
        // A new Reader each time, fed the whole frame in one call, so that next() has a complete
        // frame to give before f is dereferenced.
        Reader r(65536);
        r.feed(request_frame);
        auto const f = r.next();
        benchmark::DoNotOptimize(check_request(*f));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * request_frame.size()));
}
BENCHMARK(BM_ParseAndCheckRequest);

void BM_ReaderCutsFrames(benchmark::State& state) {
    std::string stream;
    // 16384 * 4 / 3 is 21845 in integer arithmetic, close to the 21848 characters that padded
    // Base64 makes of 16 KiB.
    for (int i = 0; i < 64; ++i)
        stream += encode({{"data", std::string(16384 * 4 / 3, 'A')}, {"stream", "out"}});
    for (auto _ : state) {
        Reader r(262144);
        // Each frame is longer than a 16384-byte piece, so frames straddle the feeds and some
        // feeds complete none. The last piece is cut to what is left of the stream.
        for (std::size_t at = 0; at < stream.size(); at += 16384) {
            r.feed(stream.data() + at, std::min<std::size_t>(16384, stream.size() - at));
            while (auto f = r.next())
                benchmark::DoNotOptimize(f);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ReaderCutsFrames);

void BM_EncodeStreamFrame(benchmark::State& state) {
    std::string const chunk(16384, 'z');
    for (auto _ : state)
        benchmark::DoNotOptimize(encode({{"data", base64(chunk)}, {"stream", "out"}}));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(BM_EncodeStreamFrame);

// Takes the same 16 KiB chunk and stream name as BM_EncodeStreamFrame, so the two figures compare
// building the frame through a JSON value with building it straight from the bytes.
void BM_EncodeStreamFrameDirect(benchmark::State& state) {
    std::string const chunk(16384, 'z');
    for (auto _ : state)
        benchmark::DoNotOptimize(encode_stream_frame("out", chunk.data(), chunk.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(BM_EncodeStreamFrameDirect);

void BM_Base64(benchmark::State& state) {
    std::string bytes(static_cast<std::size_t>(state.range(0)), '\0');
    // 131 is odd, so the bytes go through all 256 values before they repeat: 0, 131, 6, 137 and so
    // on.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 131);
    for (auto _ : state)
        benchmark::DoNotOptimize(base64(bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Base64)->Arg(16384)->Arg(1 << 20);

void BM_RelayCallAndResult(benchmark::State& state) {
    std::string const nonce(64, 'a');
    ToolRelay relay(nonce);
    // Set far above the number of iterations a run is likely to reach, since each one makes a new
    // call.
    relay.max_attempts = 1 << 30;
    // The hello carries the nonce the relay was built with and is sent once, before the timed tool
    // calls.
    relay.on_program_frame(1, {{"hello", {{"nonce", nonce}}}});
    long n = 0;
    for (auto _ : state) {
        // Each iteration needs an id of its own: c0, c1, c2. Making the string is part of the
        // time.
        std::string const id = "c" + std::to_string(n++);
        auto a = relay.on_program_frame(
            1, {{"tool_call", {{"call_id", id}, {"tool", "t"}, {"args", {{"q", 1}}}}}});
        auto b = relay.on_orvo_frame({{"tool_result", {{"call_id", id}, {"ok", true}, {"result", 1}}}});
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
    }
}
BENCHMARK(BM_RelayCallAndResult);

}  // namespace

BENCHMARK_MAIN();
