// The built library as a host loads it: its state right after loading,
// unloading it while the link is open, and a process that ends while open.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "api/ZavAPI.h"
#include "tests/support/private_net.h"
#include "tests/support/test_socket.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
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
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

struct Api {
    int32_t (*Open)();
    void (*Close)();
    uint32_t (*GetStatus)();
    uint32_t (*WaitForStatusChange)(uint16_t);
};

Api Bind(Module m) {
    Api a{};
    a.Open = reinterpret_cast<int32_t (*)()>(Symbol(m, "Open"));
    a.Close = reinterpret_cast<void (*)()>(Symbol(m, "Close"));
    a.GetStatus = reinterpret_cast<uint32_t (*)()>(Symbol(m, "GetStatus"));
    a.WaitForStatusChange = reinterpret_cast<uint32_t (*)(uint16_t)>(Symbol(m, "WaitForStatusChange"));
    return a;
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

TEST(Library, ProcessEndingWhileOpenExitsCleanly) {
    EXPECT_EQ(RunChild("--exit-while-open"), 0);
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
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
