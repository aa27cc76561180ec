// The simulation runner: runs the random run of many seeds (or of one) and
// prints every violation with its seed.
//
//   simulate [RUNS] [--first N] [--seed N] [--jobs N] [--trace] [--describe] [--heaviest N]
//   simulate --recovery [TRIALS]
//
// RUNS seeds from --first (default 1), or the one --seed, spread over --jobs
// threads; each seed's run is the same whatever thread runs it. --trace
// prints every event of a single seed's run; --describe says what each
// failing run's spec is; --heaviest lists the N runs of the most events
// (where the time goes). The last line is always
// "N runs, N violations, N runs/s".
//
// --recovery prints, instead, what a lossy read keeps of the clean rate at
// the same distance: 8 MiB from a unit that sends 20,000 datagrams of 1 KiB
// a second, for one-way delays of 0.1 to 50 ms and losses of 0.1 to 5% on
// both paths, each figure the clean read's time over the median of TRIALS
// lossy ones (default 21), beside the median requests; the same table as
// bench/recovery_bound.py computes as the protocol's bound.
#include <algorithm>
#include <atomic>
#include <csignal>
#ifdef _WIN32
#include <io.h>
#define ZAV_WRITE _write
#else
#include <unistd.h>
#define ZAV_WRITE ::write
#endif
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "link/log.h"
#include "sim/schedule.h"
#include "sim/simulation.h"

namespace {

struct Totals {
    uint64_t runs = 0;
    uint64_t violations = 0;
    uint64_t failingRuns = 0;
    uint64_t ops = 0;
    uint64_t reads = 0, writes = 0, summaries = 0;
    uint64_t events = 0;
    uint64_t strays = 0, failedSends = 0, restarts = 0, staleTaken = 0, staleRuns = 0, known = 0;
    std::vector<std::pair<uint64_t, uint64_t>> heaviest;  // (events, seed)
    void Add(const Totals& t) {
        heaviest.insert(heaviest.end(), t.heaviest.begin(), t.heaviest.end());
        runs += t.runs;
        violations += t.violations;
        failingRuns += t.failingRuns;
        ops += t.ops;
        reads += t.reads;
        writes += t.writes;
        summaries += t.summaries;
        events += t.events;
        strays += t.strays;
        failedSends += t.failedSends;
        restarts += t.restarts;
        staleTaken += t.staleTaken;
        staleRuns += t.staleRuns;
        known += t.known;
    }
};

std::mutex g_print;

// The seed each job runs, for a crash to name (0: none).
constexpr unsigned kMaxJobs = 256;
std::atomic<uint64_t> g_running[kMaxJobs];
std::atomic<bool> g_stop{false};

// A run that crashes names its seed: the signal's handler writes the seeds
// in flight (with write(), which a handler may call) and dies of it.
void OnCrash(int signal) {
    char line[96];
    for (unsigned j = 0; j < kMaxJobs; ++j) {
        uint64_t seed = g_running[j].load(std::memory_order_relaxed);
        if (seed == 0) continue;
        char digits[24];
        int n = 0;
        do digits[n++] = char('0' + seed % 10);
        while ((seed /= 10) != 0);
        const char head[] = "simulate: crashed in the run of seed ";
        size_t k = 0;
        for (const char c : head)
            if (c) line[k++] = c;
        while (n > 0) line[k++] = digits[--n];
        line[k++] = '\n';
        if (ZAV_WRITE(2, line, unsigned(k)) < 0) break;
    }
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// Kinds of violation (their texts with every number as N) that the tree
// shows without a mutant (--known FILE, for scripts/mutate.sh): printed and
// counted apart, they neither stop the runs nor fail them.
std::unordered_set<std::string> g_known;

std::string Kind(const std::string& what) {
    std::string k;
    for (size_t i = 0; i < what.size(); ++i) {
        if (what[i] >= '0' && what[i] <= '9') {
            k += 'N';
            while (i + 1 < what.size() && what[i + 1] >= '0' && what[i + 1] <= '9') ++i;
        } else {
            k += what[i];
        }
    }
    return k;
}

// Whether the run has a violation of a kind not known.
bool Fails(const sim::RunResult& r) {
    for (const sim::Violation& v : r.violations)
        if (!g_known.count(Kind(v.what))) return true;
    return false;
}

void Report(const sim::RunSpec& spec, const sim::RunResult& r, bool describe, Totals& t) {
    ++t.runs;
    t.events += r.stats.events;
    t.strays += r.stats.strays;
    t.failedSends += r.stats.failedSends;
    t.restarts += r.stats.restarts;
    t.staleTaken += r.stats.staleTaken;
    if (r.stats.staleTaken) ++t.staleRuns;
    t.heaviest.push_back({r.stats.events, spec.seed});
    if (t.heaviest.size() > 256) {
        std::sort(t.heaviest.rbegin(), t.heaviest.rend());
        t.heaviest.resize(64);
    }
    for (size_t i = 0; i < r.ops.size(); ++i) {
        if (r.ops[i].end == sim::OpOutcome::End::NotStarted) continue;
        switch (spec.ops[i].kind) {
            case sim::OpSpec::Kind::Read: ++t.reads; ++t.ops; break;
            case sim::OpSpec::Kind::Write: ++t.writes; ++t.ops; break;
            case sim::OpSpec::Kind::Summary: ++t.summaries; ++t.ops; break;
            default: break;
        }
    }
    if (r.violations.empty()) return;
    std::lock_guard<std::mutex> guard(g_print);
    for (const sim::Violation& v : r.violations) {
        const bool known = g_known.count(Kind(v.what)) != 0;
        ++(known ? t.known : t.violations);
        std::printf("%sseed %llu: step %d at %lld.%06lld s: %s\n", known ? "known: " : "", (unsigned long long)v.seed,
                    v.op, (long long)(v.at / 1000000), (long long)(v.at % 1000000), v.what.c_str());
    }
    if (Fails(r)) ++t.failingRuns;
    if (describe) std::printf("seed %llu: %s\n", (unsigned long long)spec.seed, sim::DescribeRun(spec).c_str());
    std::fflush(stdout);
}

[[noreturn]] void Usage() {
    std::fprintf(stderr,
                 "usage: simulate [RUNS] [--first N] [--seed N] [--jobs N] [--trace] [--describe] [--heaviest N] [--stop] [--skip FILE] [--known FILE]\n");
    std::exit(2);
}

uint64_t Number(const char* text) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 0);
    if (end == text || *end != 0) Usage();
    return v;
}

// A read of 8 MiB at a distance, `loss` on both paths; its virtual time and
// the requests it sent (0 time when it did not end with every unit).
std::pair<sim::Micros, int64_t> RecoveryRead(sim::Micros delay, double loss, uint64_t seed, Totals& t) {
    const sim::RunSpec s = sim::RecoveryRun(delay, loss, seed);
    const sim::OpSpec& read = s.ops[0];
    const sim::RunResult r = sim::Simulation(s, nullptr).Run();
    Report(s, r, false, t);
    const sim::OpOutcome& o = r.ops[0];
    const bool whole = o.end == sim::OpOutcome::End::Completed && o.code == 0 && o.unitsHanded == read.count;
    return {whole ? o.endAt - o.startAt : 0, o.requests};
}

int Recovery(uint64_t trials) {
    const double delays[] = {0.1, 1, 5, 20, 50};
    const double losses[] = {0.001, 0.01, 0.05};
    Totals t;
    std::printf("A read of 8 MiB (8192 datagrams of 1 KiB at 20,000/s) in the simulation: the clean read's time\n"
                "over the median of %llu lossy ones at the same distance, loss on both paths (median requests).\n\n",
                (unsigned long long)trials);
    std::printf("| one-way delay | clean | 0.1%% loss | 1%% loss | 5%% loss |\n|---:|---:|---:|---:|---:|\n");
    for (const double d : delays) {
        const sim::Micros delay = sim::Micros(d * 1000);
        const sim::Micros clean = RecoveryRead(delay, 0, 1, t).first;
        std::printf("| %g ms | %.3f s |", d, double(clean) / 1e6);
        for (const double p : losses) {
            std::vector<sim::Micros> times;
            std::vector<int64_t> requests;
            for (uint64_t seed = 1; seed <= trials; ++seed) {
                const auto [time, asked] = RecoveryRead(delay, p, seed, t);
                times.push_back(time > 0 ? time : sim::kNever);  // a read that failed counts as endless
                requests.push_back(asked);
            }
            std::sort(times.begin(), times.end());
            std::sort(requests.begin(), requests.end());
            const sim::Micros median = times[times.size() / 2];
            std::printf(" %.3f (%lld) |", median == sim::kNever ? 0.0 : double(clean) / double(median),
                        (long long)requests[requests.size() / 2]);
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    std::printf("\n%llu runs, %llu violations\n", (unsigned long long)t.runs, (unsigned long long)t.violations);
    return t.violations == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t runs = 10000, first = 1;
    bool one = false, trace = false, describe = false, stop = false;
    std::unordered_set<uint64_t> skip;
    uint64_t heaviest = 0;
    unsigned jobs = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    if (argc >= 2 && !std::strcmp(argv[1], "--recovery")) {
        link_testing::SetLogSink([](const char*, size_t) {});
        return Recovery(argc >= 3 ? std::max<uint64_t>(1, Number(argv[2])) : 21);
    }
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (!std::strcmp(a, "--seed") && i + 1 < argc) {
            first = Number(argv[++i]);
            runs = 1;
            one = true;
        } else if (!std::strcmp(a, "--first") && i + 1 < argc) {
            first = Number(argv[++i]);
        } else if (!std::strcmp(a, "--jobs") && i + 1 < argc) {
            jobs = unsigned(std::max<uint64_t>(1, Number(argv[++i])));
        } else if (!std::strcmp(a, "--trace")) {
            trace = true;
        } else if (!std::strcmp(a, "--heaviest") && i + 1 < argc) {
            heaviest = Number(argv[++i]);
        } else if (!std::strcmp(a, "--stop")) {
            stop = true;
        } else if (!std::strcmp(a, "--known") && i + 1 < argc) {
            FILE* f = std::fopen(argv[++i], "r");
            if (f == nullptr) Usage();
            for (char line[512]; std::fgets(line, sizeof line, f);) {
                std::string k(line);
                while (!k.empty() && (k.back() == '\n' || k.back() == '\r')) k.pop_back();
                if (!k.empty()) g_known.insert(Kind(k));
            }
            std::fclose(f);
        } else if (!std::strcmp(a, "--skip") && i + 1 < argc) {
            // Seeds (one a line) not to run: those that fail already
            // without a mutant (scripts/mutate.sh).
            FILE* f = std::fopen(argv[++i], "r");
            if (f == nullptr) Usage();
            for (unsigned long long seed; std::fscanf(f, "%llu", &seed) == 1;) skip.insert(seed);
            std::fclose(f);
        } else if (!std::strcmp(a, "--describe")) {
            describe = true;
        } else if (a[0] != '-' && !one) {
            runs = Number(a);
        } else {
            Usage();
        }
    }
    if (trace && runs != 1) {
        std::fprintf(stderr, "simulate: --trace needs a single run (--seed N)\n");
        return 2;
    }
    // The core's diagnostic lines would be most of the work; a trace shows
    // them among the events, each run of text on a line of its own.
    if (trace)
        link_testing::SetLogSink([](const char* text, size_t length) {
            std::string t(text, length);
            for (char& c : t)
                if (c == '\n') c = ' ';
            if (t.find_first_not_of(' ') != std::string::npos) std::printf("                core: %s\n", t.c_str());
        });
    else
        link_testing::SetLogSink([](const char*, size_t) {});

    for (const int sig : {SIGSEGV, SIGABRT, SIGFPE, SIGILL}) std::signal(sig, OnCrash);
#ifdef SIGBUS
    std::signal(SIGBUS, OnCrash);
#endif
    jobs = std::min(jobs, kMaxJobs);
    const auto started = std::chrono::steady_clock::now();
    Totals total;
    if (trace || runs == 1) {
        const sim::RunSpec spec = sim::RandomRun(first);
        g_running[0] = first;
        if (trace) std::printf("seed %llu: %s\n", (unsigned long long)first, sim::DescribeRun(spec).c_str());
        sim::Simulation simulation(spec, trace ? stdout : nullptr);
        Report(spec, simulation.Run(), describe, total);
    } else {
        std::atomic<uint64_t> next{0};
        std::vector<Totals> perJob(jobs);
        std::vector<std::thread> threads;
        for (unsigned j = 0; j < jobs; ++j)
            threads.emplace_back([&, j] {
                for (uint64_t i; !g_stop && (i = next.fetch_add(1)) < runs;) {
                    if (skip.count(first + i)) continue;
                    g_running[j] = first + i;
                    const sim::RunSpec spec = sim::RandomRun(first + i);
                    sim::Simulation simulation(spec);
                    const sim::RunResult result = simulation.Run();
                    Report(spec, result, describe, perJob[j]);
                    // --stop: the first failing seed is enough (the mutants).
                    if (stop && Fails(result)) g_stop = true;
                }
                g_running[j] = 0;
            });
        for (std::thread& t : threads) t.join();
        for (const Totals& t : perJob) total.Add(t);
    }
    if (heaviest) {
        std::sort(total.heaviest.rbegin(), total.heaviest.rend());
        for (size_t i = 0; i < std::min<size_t>(heaviest, total.heaviest.size()); ++i)
            std::printf("heavy: seed %llu, %llu events\n", (unsigned long long)total.heaviest[i].second,
                        (unsigned long long)total.heaviest[i].first);
    }
    const double seconds =
        std::max(1e-9, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    std::printf("%llu operations (%llu reads, %llu writes, %llu summary maps), %.0f operations/s, %llu events; "
                "%llu runs with violations\n",
                (unsigned long long)total.ops, (unsigned long long)total.reads, (unsigned long long)total.writes,
                (unsigned long long)total.summaries, double(total.ops) / seconds, (unsigned long long)total.events,
                (unsigned long long)total.failingRuns);
    std::printf("%llu stray datagrams, %llu failed sends, %llu restarts; %llu runs took %llu runs of units from a "
                "stale copy that nothing tells from a fresh one (see docs/API.md)\n",
                (unsigned long long)total.strays, (unsigned long long)total.failedSends,
                (unsigned long long)total.restarts, (unsigned long long)total.staleRuns,
                (unsigned long long)total.staleTaken);
    if (total.known)
        std::printf("%llu violations of the kinds given as known (not counted)\n", (unsigned long long)total.known);
    std::printf("%llu runs, %llu violations, %.0f runs/s\n", (unsigned long long)total.runs,
                (unsigned long long)total.violations, double(total.runs) / seconds);
    return total.violations == 0 ? 0 : 1;
}
