// LZW throughput on 16 MiB of text-like and of random bytes, side by side with ncompress
// (compress -b12 / uncompress, the same 12-bit code limit) on the same bytes, and the noise
// generator's longest runs. Times are CPU time: the codec's own, and the child's user and
// system time for ncompress, so that a busy machine skews both sides alike.
#include "nvbytebuffer.h"
#include "nvnoisegenerator.h"
#include "xcodeclzw.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// 16 MiB (16777216 bytes) for each of the two corpora.
constexpr size_t kCorpusSize = 16u << 20;

using Bytes = std::vector<unsigned char>;

// Words of skewed frequency, numbers and line breaks: compresses about like prose.
Bytes makeText()
{
    // 47 words. The index n·u·u uses two uniforms in [0,1), so it is always below n and leans
    // toward small indices.
    static const char* words[] = {
        "the", "of", "and", "to", "a", "in", "is", "it", "that", "for", "device", "firmware",
        "update", "version", "page", "write", "read", "driver", "kernel", "status", "unplug",
        "replug", "successful", "failed", "image", "buffer", "request", "vendor", "control",
        "window", "button", "progress", "thread", "worker", "message", "wait", "commit", "verify",
        "QM7", "Norvane", "audio", "interface", "channel", "sample", "rate", "clock", "source"};
    const size_t n = sizeof(words) / sizeof(*words);
    // Fixed seeds make both corpora identical on every run, so ratios and times can be compared
    // across runs.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Bytes out;
    // The last word, number and separator can run past the target size. reserve leaves room for
    // that, and resize then cuts the corpus to exactly kCorpusSize.
    out.reserve(kCorpusSize + 64);
    while (out.size() < kCorpusSize) {
        size_t i = static_cast<size_t>(n * u(rng) * u(rng));   // favours the first words
        const char* w = words[i];
        out.insert(out.end(), w, w + std::strlen(w));
        // One word in twenty gets a number after it. Values 1 and 2 choose a newline or a comma as
        // the separator; all other values give a space.
        unsigned r = rng() % 20;
        if (r == 0) {
            std::string num = std::to_string(rng() % 10000);
            out.push_back(' ');
            out.insert(out.end(), num.begin(), num.end());
        }
        out.push_back(r == 1 ? '\n' : r == 2 ? ',' : ' ');
    }
    out.resize(kCorpusSize);
    return out;
}

Bytes makeRandom()
{
    std::mt19937 rng(11);
    Bytes out(kCorpusSize);
    // Each byte is the low eight bits of one generator output.
    for (auto& b : out)
        b = static_cast<unsigned char>(rng());
    return out;
}

const Bytes& corpus(int kind)
{
    // Function-local statics: both corpora are built on the first call, whichever kind is asked
    // for, and all benchmarks share them. Kind 0 is text; any other value gives the random corpus.
    static const Bytes text = makeText();
    static const Bytes random = makeRandom();
    return kind == 0 ? text : random;
}

// Returns the compressed form of a corpus, up to the write position, as the starting input for the
// decode benchmarks.
Bytes encoded(int kind)
{
    XCodecLZW codec;
    Bytes in = corpus(kind);
    NVByteBuffer src(in.data(), in.size()), dst;
    codec.encode(src, dst);
    return Bytes(dst.getBuffer(), dst.getBuffer() + dst.getWritePos());
}

const char* kindName(int kind) { return kind == 0 ? "text" : "random"; }

void setCounters(benchmark::State& state, size_t packed)
{
    // Bytes are counted on the plain side for both encode and decode, so their throughputs compare
    // directly. ratio is packed size over plain size: 0.5 when 16 MiB packs to 8 MiB.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCorpusSize));
    state.counters["ratio"] = static_cast<double>(packed) / kCorpusSize;
    state.SetLabel(kindName(static_cast<int>(state.range(0))));
}

void BM_LZWEncode(benchmark::State& state)
{
    // The copy is made outside the timed loop. Fresh buffers in each iteration make every pass
    // encode from the start, and packed keeps the size from the last pass.
    Bytes in = corpus(static_cast<int>(state.range(0)));
    XCodecLZW codec;
    size_t packed = 0;
    for (auto _ : state) {
        NVByteBuffer src(in.data(), in.size()), dst;
        codec.encode(src, dst);
        packed = dst.getWritePos();
        benchmark::DoNotOptimize(dst.getBuffer());
    }
    setCounters(state, packed);
}

void BM_LZWDecode(benchmark::State& state)
{
    Bytes packed = encoded(static_cast<int>(state.range(0)));
    XCodecLZW codec;
    bool same = true;
    for (auto _ : state) {
        NVByteBuffer src(packed.data(), packed.size()), dst;
        codec.decode(src, dst);
        // Compares only the output length with the corpus size.
        same = dst.getWritePos() == kCorpusSize;
        benchmark::DoNotOptimize(dst.getBuffer());
    }
    if (!same)
        state.SkipWithError("decode did not give the corpus back");
    setCounters(state, packed.size());
}

// One call on 100 bytes of the text: what a short message costs, dictionary set-up included.
constexpr size_t kSmallSize = 100;

void BM_LZWEncodeSmall(benchmark::State& state)
{
    // Uses the first 100 bytes of the text corpus.
    Bytes in(corpus(0).begin(), corpus(0).begin() + kSmallSize);
    XCodecLZW codec;
    for (auto _ : state) {
        NVByteBuffer src(in.data(), in.size()), dst;
        codec.encode(src, dst);
        benchmark::DoNotOptimize(dst.getBuffer());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSmallSize));
}

void BM_LZWDecodeSmall(benchmark::State& state)
{
    Bytes plain(corpus(0).begin(), corpus(0).begin() + kSmallSize);
    // Encoded once with a separate codec, so the codec being timed has never encoded anything.
    Bytes packed;
    {
        XCodecLZW codec;
        NVByteBuffer src(plain.data(), plain.size()), dst;
        codec.encode(src, dst);
        packed.assign(dst.getBuffer(), dst.getBuffer() + dst.getWritePos());
    }
    XCodecLZW codec;
    bool same = true;
    for (auto _ : state) {
        NVByteBuffer src(packed.data(), packed.size()), dst;
        codec.decode(src, dst);
        same = dst.getWritePos() == kSmallSize;
        benchmark::DoNotOptimize(dst.getBuffer());
    }
    if (!same)
        state.SkipWithError("decode did not give the text back");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSmallSize));
}

// The corpus and its compress -b12 output in a private temporary folder.
struct NcompressFiles {
    std::string dir, plain[2], packed[2];
    bool ok = false;
    // mkdtemp replaces the X's with a unique name and creates the folder. If it fails, ok stays
    // false and nothing is written. ok ends true only when every compress run succeeds.
    NcompressFiles()
    {
        char tmpl[] = "/tmp/nvtools-bench-XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            return;
        dir = tmpl;
        ok = true;
        for (int kind = 0; kind < 2; ++kind) {
            plain[kind] = dir + "/" + kindName(kind);
            packed[kind] = plain[kind] + ".Z";
            // compress -b12 limits codes to 12 bits, the same limit as the codec.
            std::ofstream(plain[kind], std::ios::binary)
                .write(reinterpret_cast<const char*>(corpus(kind).data()), static_cast<std::streamsize>(kCorpusSize));
            ok = ok && run("compress", "-b12", plain[kind], packed[kind]) >= 0;
        }
    }
    // Runs at program exit, when the static in ncompress() is destroyed.
    ~NcompressFiles()
    {
        for (int kind = 0; kind < 2; ++kind) {
            std::remove(plain[kind].c_str());
            std::remove(packed[kind].c_str());
        }
        if (!dir.empty())
            rmdir(dir.c_str());
    }
    // Runs tool with stdin and stdout redirected; the child's CPU seconds, or -1.
    static double run(const char* tool, const char* arg, const std::string& from, const std::string& to)
    {
        rusage before {}, after {};
        // RUSAGE_CHILDREN counts only children that have been waited for, so the difference across
        // waitpid is this one child's time.
        getrusage(RUSAGE_CHILDREN, &before);
        pid_t pid = fork();
        if (pid == 0) {
            int in = open(from.c_str(), O_RDONLY);
            int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // A failed open, dup2 or exec in the child exits with 127, which the status check
            // below turns into -1.
            if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0)
                _exit(127);
            // execlp searches PATH. -c writes the result to stdout, which here is the redirected
            // file.
            execlp(tool, tool, arg, "-c", static_cast<char*>(nullptr));
            // _exit rather than exit, so the child neither runs the parent's static destructors
            // nor flushes its stdio buffers.
            _exit(127);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
            return -1;
        if (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 2)   // 2: the output grew
            return -1;
        getrusage(RUSAGE_CHILDREN, &after);
        auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec * 1e-6; };
        return seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) -
               seconds(before.ru_stime);
    }
    size_t packedSize(int kind) const
    {
        struct stat st {};
        // Returns 0 when the .Z file cannot be found.
        return stat(packed[kind].c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
    }
};

NcompressFiles& ncompress()
{
    // Built on first use, so the folder and its compress runs are set up only when an ncompress
    // benchmark runs.
    static NcompressFiles files;
    return files;
}

// One run of compress -b12 on the corpus (packed false) or of uncompress on its output.
void runNcompress(benchmark::State& state, bool packed)
{
    int kind = static_cast<int>(state.range(0));
    NcompressFiles& f = ncompress();
    if (!f.ok) {
        state.SkipWithError("ncompress is not available");
        return;
    }
    for (auto _ : state) {
        // Output goes to /dev/null, so only the tool's own CPU time counts. The ratio set below
        // uses the .Z file made during setup.
        double t = packed ? NcompressFiles::run("uncompress", "-f", f.packed[kind], "/dev/null")
                          : NcompressFiles::run("compress", "-b12", f.plain[kind], "/dev/null");
        if (t < 0) {
            state.SkipWithError("ncompress failed");
            return;
        }
        // The child's CPU seconds become this iteration's time, which UseManualTime makes the
        // reported time.
        state.SetIterationTime(t);
    }
    setCounters(state, f.packedSize(kind));
}

void BM_NcompressEncode(benchmark::State& state) { runNcompress(state, false); }
void BM_NcompressDecode(benchmark::State& state) { runNcompress(state, true); }

// No 16-bit target is absent from the sequence (0x4CFB is the last to show up, after
// 924181 steps), so the full 16777215-step walk is measured through getValueAfterLoops.
void BM_NoiseFullPeriod(benchmark::State& state)
{
    // Each iteration walks the whole sequence.
    NVNoiseGenerator g;
    for (auto _ : state)
        benchmark::DoNotOptimize(g.getValueAfterLoops(0xFFFFFF));
}

void BM_NoiseCountUntilLatest(benchmark::State& state)
{
    // Times the search for the target named above as the last to appear, the longest single
    // search.
    NVNoiseGenerator g;
    for (auto _ : state)
        benchmark::DoNotOptimize(g.getCountUntil(0x4CFB));
}

} // namespace

// Arg 0 selects the text corpus and 1 the random one. Each LZW benchmark is registered next to its
// compress counterpart, so their results are listed side by side.
BENCHMARK(BM_LZWEncode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
// UseManualTime because runNcompress sets each iteration's time from the child's CPU seconds.
BENCHMARK(BM_NcompressEncode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_LZWDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NcompressDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_LZWEncodeSmall)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LZWDecodeSmall)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NoiseFullPeriod)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NoiseCountUntilLatest)->Unit(benchmark::kMillisecond);

// Defines main, which parses the benchmark flags and runs every registered benchmark.
BENCHMARK_MAIN();
