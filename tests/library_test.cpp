// The built library as a host loads it: its state right after loading,
// unloading it while the link is open, and a process that ends while open.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "api/ZavAPI.h"
#include "tests/support/capture.h"
#include "tests/support/private_net.h"
#include "tests/support/test_socket.h"
#include "tests/support/test_unit.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using namespace std::chrono_literals;

std::string g_self;

#ifdef _WIN32
using Module = HMODULE;
Module Load() { return LoadLibraryA(ZAV_LIBRARY_FILE); }
void* Symbol(Module m, const char* name) { return reinterpret_cast<void*>(GetProcAddress(m, name)); }
bool Unload(Module m) { return FreeLibrary(m) != 0; }
bool StillLoaded() { return GetModuleHandleA(ZAV_LIBRARY_FILE) != nullptr; }
int RunChild(const char* flag) {
    std::string command = "\"" + g_self + "\" " + flag;
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(g_self.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &si, &pi))
        return -1;
    if (WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0) return -2;
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return int(code);
}
#else
using Module = void*;
std::string LibraryPath() { return g_self.substr(0, g_self.rfind('/') + 1) + ZAV_LIBRARY_FILE; }
Module Load() { return dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL); }
void* Symbol(Module m, const char* name) { return dlsym(m, name); }
bool Unload(Module m) { return dlclose(m) == 0; }
bool StillLoaded() {
    void* m = dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (m != nullptr) dlclose(m);
    return m != nullptr;
}
int RunChild(const char* flag) {
    pid_t pid = fork();
    if (pid == 0) {
        execl(g_self.c_str(), g_self.c_str(), flag, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    for (int waited = 0; waitpid(pid, &status, WNOHANG) == 0; ++waited) {
        if (waited == 60000) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -2;
        }
        usleep(1000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

struct Api {
    int32_t (*Open)();
    void (*Close)();
    uint32_t (*GetStatus)();
    uint32_t (*WaitForStatusChange)(uint16_t);
    int64_t (*GetNumberOfZAVs)();
    int32_t (*ConnectToZAV)(uint32_t);
    uint32_t (*AccessData)(int32_t, uint16_t, int64_t, int64_t, uint16_t, uint8_t, uint16_t,
                           const uint8_t*);
    int64_t (*GetNumberOfBlocks)();
};

template <class F>
void Get(Module m, const char* name, F** f) {
    *f = reinterpret_cast<F*>(Symbol(m, name));
}

Api Bind(Module m) {
    Api a{};
    Get(m, "Open", &a.Open);
    Get(m, "Close", &a.Close);
    Get(m, "GetStatus", &a.GetStatus);
    Get(m, "WaitForStatusChange", &a.WaitForStatusChange);
    Get(m, "GetNumberOfZAVs", &a.GetNumberOfZAVs);
    Get(m, "ConnectToZAV", &a.ConnectToZAV);
    Get(m, "AccessData", &a.AccessData);
    Get(m, "GetNumberOfBlocks", &a.GetNumberOfBlocks);
    return a;
}

constexpr const char* kUnitAddress = "127.0.0.70";

// A unit that announces itself until a read is asked for, then streams that
// read (paced, for Wine) until it is destroyed or 60 s have passed. It sends
// to the library's first port, where a freshly loaded library listens.
class StreamingUnit {
public:
    StreamingUnit() {
        m_unit.SetResponder([this](zavtest::TestUnit&, const zavtest::Datagram& d) {
            if (d.IsStrm() && d.Cmd() == 2) {
                m_qwRestartAt = d.Lba();
                m_bStreaming = true;
            }
        });
        m_thread = std::thread([this] { Run(); });
    }
    ~StreamingUnit() {
        m_bStop = true;
        m_thread.join();
        m_unit.SetResponder(nullptr);
    }

private:
    void Run() {
        const auto end = std::chrono::steady_clock::now() + 60s;
        int64_t lba = 0;
        for (int i = 0; !m_bStop && std::chrono::steady_clock::now() < end; ++i) {
            // Announced now and then, for each library that loads anew.
            if (i % 100 == 0) m_unit.Send(zavtest::Announcement("ZAV-LIB", "streaming unit", "disk", "x"));
            if (!m_bStreaming) {
                zavtest::SleepMs(1);
                continue;
            }
            const int64_t restart = m_qwRestartAt.exchange(-1);
            if (restart >= 0) lba = restart;
            m_unit.Send(zavtest::DataPacket(lba, 2));
            lba += 2;
            if (i % 16 == 0) zavtest::SleepMs(1);
        }
    }
    zavtest::TestUnit m_unit{kUnitAddress};
    std::atomic<bool> m_bStreaming{false};
    std::atomic<int64_t> m_qwRestartAt{-1};
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
};

// Opens the link of a loaded library, connects to the streaming unit and
// starts a long read; true once data have arrived.
bool StartReading(const Api& api) {
    if (api.Open() != 1) return false;
    for (int i = 0; i < 500 && api.GetNumberOfZAVs() == 0; ++i) zavtest::SleepMs(10);
    if (api.GetNumberOfZAVs() == 0 || api.ConnectToZAV(0) != 1) return false;
    if (api.AccessData(1, 0, 0, int64_t(1) << 30, 0, 0, 512, nullptr) != 0) return false;
    for (int i = 0; i < 1000 && api.GetNumberOfBlocks() < 3; ++i) zavtest::SleepMs(10);
    return api.GetNumberOfBlocks() >= 3 && api.GetStatus() == ZAV_STATUS_ACTIVE;
}

TEST(Library, FreshlyLoadedReportsNoOperationAndWaitsForNothing) {
    Module m = Load();
    ASSERT_NE(m, nullptr);
    Api api = Bind(m);
    ASSERT_NE(api.GetStatus, nullptr);
    EXPECT_EQ(api.GetStatus(), 0u);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(api.WaitForStatusChange(5000), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_TRUE(Unload(m));
}

// Unloading while open stops the workers without hanging and without
// leaving them to run in unmapped code; the socket is released.
TEST(Library, UnloadWhileOpen) {
    for (int round = 0; round < 3; ++round) {
        Module m = Load();
        ASSERT_NE(m, nullptr);
        Api api = Bind(m);
        ASSERT_EQ(api.Open(), 1);
        EXPECT_TRUE(Unload(m));
        EXPECT_FALSE(StillLoaded());
        std::this_thread::sleep_for(300ms);  // a worker left running would crash now
        zavtest::TestSocket probe;
        EXPECT_TRUE(probe.Bind(0, 52295, false)) << "the library's socket was not released";
    }
}

// The same while a read streams in: the receive thread is busy with data
// when the library goes away.
TEST(Library, UnloadWhileAReadRuns) {
    StreamingUnit unit;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Module m = Load();
        ASSERT_NE(m, nullptr);
        Api api = Bind(m);
        ASSERT_NE(api.GetNumberOfBlocks, nullptr);
        ASSERT_TRUE(StartReading(api));
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE(Unload(m));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
        EXPECT_FALSE(StillLoaded());
        std::this_thread::sleep_for(300ms);  // a worker left running would crash now
        zavtest::TestSocket probe;
        EXPECT_TRUE(probe.Bind(0, 52295, false)) << "the library's socket was not released";
    }
}

struct ExitCase {
    const char* flag;
    bool reading;
};

// A process that ends with the link open, idle or in the middle of a read,
// ends promptly and with its own exit code.
TEST(Library, ProcessEndingWhileOpenExitsCleanly) {
    for (const ExitCase& c : {ExitCase{"--exit-while-open", false}, ExitCase{"--exit-while-reading", true}}) {
        SCOPED_TRACE(c.flag);
        std::unique_ptr<StreamingUnit> unit;
        if (c.reading) unit = std::make_unique<StreamingUnit>();
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(RunChild(c.flag), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
    }
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    char path[MAX_PATH];
    GetModuleFileNameA(nullptr, path, sizeof path);
    g_self = path;
#else
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    g_self.assign(path, n > 0 ? size_t(n) : 0);
#endif
    zavtest::RequirePrivateNetwork(argv[0]);
    if (argc == 2 && std::strcmp(argv[1], "--exit-while-open") == 0) {
        Module m = Load();
        if (m == nullptr || Bind(m).Open() != 1) return 3;
        return 0;  // the process ends with the link open
    }
    if (argc == 2 && std::strcmp(argv[1], "--exit-while-reading") == 0) {
        // The parent runs the unit; the library here takes its data.
        zavtest::LogCapture quiet;
        Module m = Load();
        if (m == nullptr || !StartReading(Bind(m))) return 4;
        return 0;  // the process ends with the link open and data arriving
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
